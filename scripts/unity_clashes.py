#!/usr/bin/env python3
"""Lists the sources of one target whose file-local names (anonymous namespaces, static functions,
aliases and using-declarations) clash with an earlier source of the same unity batch, simulating
how cmake/unity.cmake batches the remaining sources in order. Those go to the package's NO_UNITY
list.

  python3 scripts/unity_clashes.py 8 internal/mysql/*.cc     (sources of one target, in order)

It reads names only; a clash it cannot see (an ambiguous overload, a namespace that a header of one
source opens) shows as a compile error of the batch, and that source joins the list by hand."""
import re, sys, os, glob

def strip(src):
    # drop comments, string and char literals, preprocessor lines
    out=[]; i=0; n=len(src)
    while i<n:
        c=src[i]
        if src.startswith('//',i):
            j=src.find('\n',i); i=n if j<0 else j; continue
        if src.startswith('/*',i):
            j=src.find('*/',i+2); i=n if j<0 else j+2; continue
        if c=='R' and src.startswith('R"',i):
            m=re.match(r'R"([^(]*)\(',src[i:])
            if m:
                end=')'+m.group(1)+'"'; j=src.find(end,i); i=n if j<0 else j+len(end); out.append('""'); continue
        if c=='"' or c=="'":
            j=i+1
            while j<n and src[j]!=c:
                if src[j]=='\\': j+=1
                j+=1
            i=j+1; out.append('""'); continue
        if c=='#' and (i==0 or src[i-1]=='\n'):
            j=i
            while True:
                k=src.find('\n',j)
                if k<0: k=n; break
                if src[k-1]=='\\': j=k+1; continue
                break
            i=k; continue
        out.append(c); i+=1
    return ''.join(out)

KEYW={'if','for','while','switch','return','sizeof','decltype','operator','alignas','static_assert','namespace','template','typename','const','constexpr','inline','static','struct','class','enum','using','extern','noexcept','override','final','auto'}

def local_names(path):
    s=strip(open(path,encoding='utf-8',errors='replace').read())
    names={}
    # walk statements at the scope of anonymous namespaces, or static at namespace scope
    stack=[]  # entries: 'anon','ns','other'
    stmt=''
    i=0
    toks=re.finditer(r'\{|\}|;|[^{};]+',s)
    for m in toks:
        t=m.group(0)
        if t=='{':
            head=stmt.strip()
            kind='other'
            if re.fullmatch(r'(inline\s+)?namespace',head): kind='anon'
            elif re.match(r'(inline\s+)?namespace\s+[\w:]+$',head): kind='ns'
            elif re.match(r'extern\s+""$',head): kind='ns'
            if kind=='other' and in_scope(stack):
                record(head,names,stack)
            stack.append(kind); stmt=''
        elif t=='}':
            if stack: stack.pop()
            stmt=''
        elif t==';':
            head=stmt.strip()
            if in_scope(stack) and head: record(head,names,stack,decl=True)
            stmt=''
        else:
            stmt+=t
    return names

def in_scope(stack):
    return all(k in ('anon','ns') for k in stack)

def record(head,names,stack,decl=False):
    anon='anon' in stack
    h=' '.join(head.split())
    if h.startswith('TEST') or h.startswith('INSTANTIATE') or h.startswith('MATCHER') or h.startswith('ACTION'):
        # gtest names are global already; fixtures are classes, caught below
        return
    m=re.match(r'(?:template\s*<.*?>\s*)?(struct|class|enum(?:\s+class)?|union)\s+(\w+)',h)
    if m:
        if anon: names[m.group(2)]=h
        return
    m=re.match(r'using\s+(\w+)\s*=\s*(.*)',h)
    if m:
        names['using '+m.group(1)]=m.group(2); return
    m=re.match(r'using\s+namespace\s+([\w:]+)',h)
    if m: names['using namespace '+m.group(1)]='same'; return
    m=re.match(r'using\s+([\w:]+)',h)
    if m:
        names['using-decl '+m.group(1).split('::')[-1]]=m.group(1); return
    m=re.match(r'namespace\s+(\w+)\s*=\s*(.*)',h)
    if m: names['nsalias '+m.group(1)]=m.group(2); return
    is_static=re.match(r'(?:\[\[[^\]]*\]\]\s*)?(?:inline\s+)?static\b',h) is not None
    if not (anon or is_static): return
    # function: name before the first '('
    p=h.find('(')
    e=h.find('=')
    if p>=0 and (e<0 or p<e):
        pre=h[:p].strip()
        m=re.search(r'(~?\w+)\s*$',pre)
        if m and m.group(1) not in KEYW:
            names[m.group(1)]=h
        return
    pre=h if e<0 else h[:e]
    pre=re.sub(r'\[.*?\]','',pre).strip()
    pre=re.sub(r'\{.*','',pre).strip()
    m=re.search(r'(\w+)\s*$',pre)
    if m and m.group(1) not in KEYW:
        names[m.group(1)]=h

def clashes(a,b):
    out=[]
    for k,v in b.items():
        if k in a:
            if k.startswith('using namespace') or k.startswith('using-decl') : 
                if a[k]!=v: out.append(k)
                continue
            if k.startswith('using ') or k.startswith('nsalias'):
                if ' '.join(a[k].split())!=' '.join(v.split()): out.append(k)
                continue
            out.append(k)
    return out

def simulate(files,batch):
    skip=[]; cur={}; count=0
    for f in files:
        nm=local_names(f)
        c=clashes(cur,nm)
        if c:
            skip.append((f,c)); continue
        cur.update(nm); count+=1
        if count==batch: cur={}; count=0
    return skip

if __name__=='__main__':
    batch=int(sys.argv[1]); files=sys.argv[2:]
    for f,c in simulate(files,batch):
        print(os.path.basename(f), ' '.join(c[:5]))
