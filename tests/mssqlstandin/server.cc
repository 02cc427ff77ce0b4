// The stand-in's server: listening, sessions (PRELOGIN, TLS, LOGIN7, batches, RPC, attention),
// the script of rules and the journal.

#include <arpa/inet.h>
#include <cctz/time_zone.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <re2/re2.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "tests/mssqlstandin/internal.h"
#include "tests/mssqlstandin/wire.h"

namespace brevane::mssqlstandin {

using wire::Buf;
using wire::Reader;

// The cast to unsigned char is needed because tolower is undefined for negative values, which
// bytes above 0x7F can be.
std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A blank is written only once another character follows, and not at the start, so both ends are
// trimmed: "  SELECT\n\t1 " becomes "SELECT 1". Blanks inside quoted literals are collapsed too.
std::string Collapse(const std::string& text) {
  std::string out;
  bool space = false;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      space = !out.empty();
      continue;
    }
    if (space) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return out;
}

// Quotes an identifier by doubling closing brackets: "a]b" becomes "[a]]b]".
std::string Bracket(const std::string& name) {
  std::string out = "[";
  for (char c : name) {
    out.push_back(c);
    if (c == ']') out.push_back(']');
  }
  return out + "]";
}

// Quotes a Unicode literal by doubling apostrophes: "it's" becomes "N'it''s'".
std::string NLiteral(const std::string& text) {
  std::string out = "N'";
  for (char c : text) {
    out.push_back(c);
    if (c == '\'') out.push_back('\'');
  }
  return out + "'";
}

// Messages of severity 10 or lower are informational in SQL Server, so they do not set the error
// flag in the DONE token.
bool Reply::Failed() const {
  for (const auto& i : items) {
    if (auto* m = std::get_if<Message>(&i); m && m->severity > 10) return true;
  }
  return false;
}

Reply Reply::Scalar(Value value, Type type, std::string column) {
  ResultSet rs;
  rs.columns.push_back({std::move(column), type});
  rs.rows.push_back({std::move(value)});
  return Rows(std::move(rs));
}

Reply Reply::Error(int number, std::string text, int severity, int state) {
  return Reply{}.Add(Message{number, severity, state, std::move(text)});
}

// The caller holds mu and must not use the pointer after releasing it, since the entry may change
// or go.
Database* Server::State::Find(const std::string& name) {
  auto it = dbs.find(Lower(name));
  return it == dbs.end() ? nullptr : &it->second;
}

namespace {

std::string server_name_for_browser(const std::string& name) { return name.empty() ? "STANDIN" : name; }

// State of one connection, owned by the thread that runs RunSession, so its members need no lock.
// What tests may look at goes through UpdateSession instead.
struct SessionState {
  Server* server;
  Server::State* s;
  wire::Transport io;
  uint16_t packet_size = 4096;
  int id = 0;
  std::string user, database = "master";
  std::map<int, std::string> prepared;
  int next_handle = 1;
  // An index rather than a pointer, because the vector may move its elements when another session
  // is added.
  size_t info_index = 0;  // index into sessions
  SessionState(Server* srv, Server::State* st, int fd) : server(srv), s(st), io(fd) {}
};

std::vector<SessionInfo>& SessionsOf(Server::State* s);

// Session bookkeeping lives beside the state, keyed by the state's address, to keep the shared
// header free of it.
std::mutex g_sessions_mu;
std::map<Server::State*, std::vector<SessionInfo>> g_sessions;

// Call with g_sessions_mu held: the first use for a state inserts an empty list.
std::vector<SessionInfo>& SessionsOf(Server::State* s) { return g_sessions[s]; }

// Runs f under g_sessions_mu, so f must not call UpdateSession itself; the mutex is not recursive.
void UpdateSession(SessionState& ss, const std::function<void(SessionInfo&)>& f) {
  std::lock_guard lk(g_sessions_mu);
  auto& v = SessionsOf(ss.s);
  if (ss.info_index < v.size()) f(v[ss.info_index]);
}

bool SendTokens(SessionState& ss, const Buf& b, bool last = true) {
  return ss.io.SendPackets(wire::kReply, b.data, ss.packet_size, last);
}

// PRELOGIN: returns the encryption byte the server answers, or -1 on a broken message.
int Prelogin(SessionState& ss, const std::string& msg, int& client_enc) {
  Reader r(msg);
  // A client that sends no encryption option is treated as one that cannot encrypt.
  client_enc = 2;
  for (;;) {
    uint8_t token = r.U8();
    if (token == 0xFF) break;
    uint16_t off = r.U16BE();
    uint16_t len = r.U16BE();
    if (token == 1 && len >= 1 && off < msg.size()) client_enc = static_cast<uint8_t>(msg[off]);
  }
  UpdateSession(ss, [&](SessionInfo& i) { i.client_encryption = client_enc; });
  // The values are those of the TDS protocol: 0 encrypts the login only, 1 the whole session, 2
  // nothing, 3 means required. With kOff, a client sending 0 gets 0, one sending 1 or 3 gets 1,
  // and one sending 2 gets 2.
  int answer = 2;
  switch (ss.s->opt.encryption) {
    case Encryption::kNotSupported:
      answer = 2;
      break;
    case Encryption::kOff:
      answer = client_enc == 1 || client_enc == 3 ? 1 : client_enc == 2 ? 2 : 0;
      break;
    case Encryption::kRequired:
      answer = client_enc == 2 ? 3 : 1;
      break;
  }
  // VERSION, ENCRYPTION, INSTOPT, THREADID, MARS, terminator.
  Buf opts, data;
  // Five option entries of 5 bytes (token, offset, length) and the terminator make 26 bytes, where
  // the option data begins. VERSION thus has offset 26 and length 6, ENCRYPTION offset 32. Another
  // option needs the first 5 raised, or the offsets will be wrong.
  const size_t header = 5 * 5 + 1;
  auto option = [&](uint8_t token, std::string_view value) {
    opts.U8(token);
    opts.U16BE(static_cast<uint16_t>(header + data.data.size()));
    opts.U16BE(static_cast<uint16_t>(value.size()));
    data.Bytes(value);
  };
  // These defaults stay for the parts of the version that sscanf cannot read. The build goes out
  // high byte first: 4135 is 0x10 0x27.
  int major = 16, minor = 0, build = 4135;
  sscanf(ss.s->opt.version.c_str(), "%d.%d.%d", &major, &minor, &build);
  std::string version = {static_cast<char>(major),
                         static_cast<char>(minor),
                         static_cast<char>(build >> 8),
                         static_cast<char>(build & 0xff),
                         0,
                         0};
  option(0, version);
  option(1, std::string(1, static_cast<char>(answer)));
  option(2, std::string(1, '\0'));
  option(3, "");
  option(4, std::string(1, '\0'));
  opts.U8(0xFF);
  opts.Bytes(data.data);
  // The answer is still sent, so that the client learns why; RunSession then ends the session.
  if (answer == 3 && client_enc == 2) {
    UpdateSession(ss,
                  [](SessionInfo& i) { i.failure = "the client cannot encrypt and the server requires it"; });
  }
  if (!ss.io.SendPackets(wire::kReply, opts.data, ss.packet_size)) return -1;
  return answer;
}

struct Login7 {
  uint32_t tds = 0;
  uint32_t packet_size = 4096;
  std::string host, user, password, app, server, database, language;
};

Login7 ParseLogin(const std::string& msg) {
  Reader r(msg);
  Login7 l;
  r.U32();
  l.tds = r.U32();
  l.packet_size = r.U32();
  r.Seek(36);
  // Each field is described by a 2-byte offset from the start of the message and a 2-byte length
  // in characters, so the byte count is twice the length.
  auto field = [&](size_t at, bool password = false) {
    Reader f(msg);
    f.Seek(at);
    uint16_t off = f.U16(), len = f.U16();
    f.Seek(off);
    auto raw = std::string(f.Take(static_cast<size_t>(len) * 2));
    if (password) {
      // The client swaps the halves of each password byte and then XORs it with 0xA5, so the XOR
      // is undone first: 0xB3 becomes 0x16, then 0x61, the letter "a".
      for (auto& c : raw) {
        auto b = static_cast<uint8_t>(c) ^ 0xA5;
        c = static_cast<char>(((b & 0x0F) << 4) | (b >> 4));
      }
    }
    return wire::ToUTF8(reinterpret_cast<const uint8_t*>(raw.data()), len);
  };
  l.host = field(36);
  l.user = field(40);
  l.password = field(44, true);
  l.app = field(48);
  l.server = field(52);
  l.language = field(64);
  l.database = field(68);
  return l;
}

// The system databases are known without being in the model. The lock is taken here, so callers
// must not hold mu.
bool KnownDatabase(Server::State* s, const std::string& name) {
  static const char* kSystem[] = {"master", "model", "msdb", "tempdb"};
  for (auto* n : kSystem) {
    if (Lower(name) == n) return true;
  }
  std::lock_guard lk(s->mu);
  return s->Find(name) != nullptr;
}

// Sends the errors and returns false, so that callers can return its result to end the session.
// The reason is recorded before sending, so a test that sees the error also finds it.
bool Refuse(SessionState& ss, std::vector<Message> msgs, const std::string& why) {
  Buf b;
  for (auto& m : msgs) wire::PutMessage(b, m, ss.s->opt.server_name);
  wire::PutDone(b, 0xFD, wire::kDoneError, 0);
  UpdateSession(ss, [&](SessionInfo& i) { i.failure = why; });
  SendTokens(ss, b);
  return false;
}

bool DoLogin(SessionState& ss, const std::string& msg) {
  Login7 l = ParseLogin(msg);
  // Recorded before any check, so refused logins show who tried.
  UpdateSession(ss, [&](SessionInfo& i) {
    i.user = l.user;
    i.database = l.database;
    i.app = l.app;
    i.host = l.host;
  });
  std::string failed = "Login failed for user '" + l.user + "'.";
  if (l.tds < 0x72090002) {
    return Refuse(ss, {{18456, 14, 1, failed}}, "the client asked for a TDS version before 7.2");
  }
  // An empty list of logins lets any user in. Otherwise the user name is compared without case and
  // the password exactly.
  if (!ss.s->opt.logins.empty()) {
    bool ok = false;
    for (const auto& lg : ss.s->opt.logins) {
      if (Lower(lg.user) == Lower(l.user) && lg.password == l.password) ok = true;
    }
    if (!ok) return Refuse(ss, {{18456, 14, 1, failed}}, "wrong user or password");
  }
  std::string db = l.database.empty() ? "master" : l.database;
  if (!KnownDatabase(ss.s, db)) {
    return Refuse(
        ss,
        {{4060, 11, 1, "Cannot open database \"" + db + "\" requested by the login. The login failed."},
         {18456, 14, 1, failed}},
        "unknown database " + db);
  }
  ss.user = l.user;
  ss.database = db;
  // A size outside 512 to 32767 is ignored and 4096 stays. An accepted one already applies to the
  // login reply below.
  if (l.packet_size >= 512 && l.packet_size <= 32767) ss.packet_size = static_cast<uint16_t>(l.packet_size);

  Buf b;
  wire::PutEnvChange(b, 1, db, "master");
  wire::PutMessage(b, {5701, 0, 2, "Changed database context to '" + db + "'."}, ss.s->opt.server_name);
  wire::PutEnvChange(b, 7, std::string_view(reinterpret_cast<const char*>(wire::kCollation), 5), "");
  wire::PutEnvChange(b, 2, "us_english", "");
  wire::PutMessage(b, {5703, 0, 1, "Changed language setting to us_english."}, ss.s->opt.server_name);
  {
    // The token carries its byte length ahead of its body, so the body is built apart to be
    // measured.
    Buf ack;
    ack.U8(1);
    ack.U8(0x74);
    ack.U8(0x00);
    ack.U8(0x00);
    ack.U8(0x04);
    ack.BVarChar("Microsoft SQL Server");
    int major = 16, minor = 0, build = 4135;
    sscanf(ss.s->opt.version.c_str(), "%d.%d.%d", &major, &minor, &build);
    ack.U8(static_cast<uint8_t>(major));
    ack.U8(static_cast<uint8_t>(minor));
    ack.U8(static_cast<uint8_t>(build >> 8));
    ack.U8(static_cast<uint8_t>(build & 0xff));
    b.U8(0xAD);
    b.U16(static_cast<uint16_t>(ack.data.size()));
    b.Bytes(ack.data);
  }
  std::string size = std::to_string(ss.packet_size);
  wire::PutEnvChange(b, 4, size, size);
  wire::PutDone(b, 0xFD, wire::kDoneFinal, 0);
  // The session and the connection count are updated before the reply is sent, so a client that
  // has logged in finds them current.
  UpdateSession(ss, [&](SessionInfo& i) { i.logged_in = true; });
  {
    std::lock_guard lk(ss.s->mu);
    ss.s->connections++;
  }
  return SendTokens(ss, b);
}

// Finds the answer to a call and records it.
Answer Resolve(SessionState& ss, Call& call, size_t& index) {
  // Tries the scripted rules in order, then the built-in answers, and otherwise replies with an
  // error naming the statement. index returns the call's place in the journal, so that Serve can
  // mark it cancelled later.
  auto* s = ss.s;
  std::function<Reply(const Call&)> fn;
  std::optional<Reply> fixed;
  std::string collapsed = Collapse(call.text);
  {
    // The lock covers only the search. The callback runs after it is released, because callbacks
    // such as those of ScriptInspection call server methods that take mu themselves.
    std::lock_guard lk(s->mu);
    for (auto& rule : s->rules) {
      // A negative times means no limit. A used-up rule is passed over, so two rules with the same
      // text and times 1 answer the first and the second call in turn.
      if (rule->times >= 0 && rule->used >= rule->times) continue;
      // Plain rules have both sides collapsed. A pattern is used as written and must match the
      // whole collapsed text, so it should expect single blanks.
      bool hit =
          rule->pattern ? RE2::FullMatch(collapsed, RE2(rule->text)) : Collapse(rule->text) == collapsed;
      if (!hit) continue;
      // Parameters are compared by number and value in order, not by name; a mismatch lets later
      // rules try.
      if (rule->params) {
        if (rule->params->size() != call.params.size()) continue;
        bool same = true;
        for (size_t i = 0; i < call.params.size(); i++)
          same = same && (*rule->params)[i] == call.params[i].value;
        if (!same) continue;
      }
      rule->used++;
      if (rule->answer) {
        fn = rule->answer;
      } else {
        fixed = rule->reply;
      }
      break;
    }
  }
  Answer a;
  bool found = fn || fixed;
  if (fn) {
    a.reply = fn(call);
  } else if (fixed) {
    a.reply = *fixed;
  } else if (s->builtins) {
    if (auto b = Builtin(*ss.server, *s, call)) {
      a = std::move(*b);
      found = true;
    }
  }
  if (!found) {
    a.reply = Reply::Error(50000, "The SQL Server stand-in has no answer for: " + collapsed, 16, 1);
  }
  call.expected = found;
  std::lock_guard lk(s->mu);
  // Added once the answer has been worked out, so a callback that reads the journal does not find
  // its own call there.
  index = s->journal.size();
  s->journal.push_back(call);
  return a;
}

// Streams a reply; false when the connection broke. `cancelled` tells of an attention.
// The model changes (`commit`) before the final packet goes out, so that a client that has its
// answer sees them.
bool Stream(SessionState& ss, const Reply& reply, bool rpc, const Buf& tail, bool& cancelled,
            const std::function<void()>& commit, const std::function<void()>& on_cancel) {
  // Tokens gather in b and leave only at a pause or at the end. In a batch a DONE token without
  // the "more" flag ends the reply; in an RPC the result sets use DONEINPROC and a DONEPROC closes
  // it.
  Buf b;
  bool failed = reply.Failed();
  bool final_sent = false;
  for (size_t i = 0; i < reply.items.size(); i++) {
    const auto& item = reply.items[i];
    bool last = i + 1 == reply.items.size();
    if (auto* rs = std::get_if<ResultSet>(&item)) {
      wire::PutResultSet(b, *rs);
      if (rpc) {
        // In an RPC "more" is set even for the last result set, since the return status and
        // DONEPROC still follow.
        wire::PutDone(b, 0xFF, wire::kDoneMore | wire::kDoneCount, rs->rows.size());
      } else if (last && !reply.rows) {
        wire::PutDone(b, 0xFD, static_cast<uint16_t>(wire::kDoneCount | (failed ? wire::kDoneError : 0)),
                      rs->rows.size());
        // This DONE already closes the reply, so the one after the loop must be left out.
        final_sent = true;
      } else {
        wire::PutDone(b, 0xFD, wire::kDoneMore | wire::kDoneCount, rs->rows.size());
      }
    } else if (auto* m = std::get_if<Message>(&item)) {
      wire::PutMessage(b, *m, ss.s->opt.server_name);
    } else if (auto* p = std::get_if<Pause>(&item)) {
      // What has gathered goes out as an unfinished message, so the client sees it while the
      // statement seems to run on.
      if (!b.data.empty()) {
        if (!SendTokens(ss, b, false)) return false;
        b.data.clear();
      }
      auto until = std::chrono::steady_clock::now() + p->length;
      while (std::chrono::steady_clock::now() < until) {
        // Waits at most 50 ms at a time. The added 1 makes up for rounding down, so that the last
        // fraction of a millisecond does not become a busy loop of zero waits.
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (!ss.io.Pending(static_cast<int>(std::min<int64_t>(left.count() + 1, 50)))) continue;
        uint8_t type;
        std::string msg;
        if (!ss.io.ReadMessage(type, msg)) return false;
        // An attention drops the remaining items and skips commit; the client gets a DONE with the
        // attention flag. Messages of other types arriving during a pause are read and discarded.
        if (type == wire::kAttention) {
          cancelled = true;
          on_cancel();
          Buf d;
          wire::PutDone(d, 0xFD, wire::kDoneAttn, 0);
          return SendTokens(ss, d);
        }
      }
    }
  }
  uint16_t err = failed ? wire::kDoneError : 0;
  // The end of an RPC is the row count if the reply has one, the output values in tail, the return
  // status 0 and DONEPROC with the error flag.
  if (rpc) {
    if (reply.rows) wire::PutDone(b, 0xFF, wire::kDoneCount, static_cast<uint64_t>(*reply.rows));
    b.Bytes(tail.data);
    b.U8(0x79);
    b.U32(0);
    wire::PutDone(b, 0xFE, err, 0);
  } else if (!final_sent) {
    uint16_t status = static_cast<uint16_t>(err | (reply.rows ? wire::kDoneCount : 0));
    wire::PutDone(b, 0xFD, status, reply.rows ? static_cast<uint64_t>(*reply.rows) : 0);
  }
  if (commit) commit();
  return SendTokens(ss, b);
}

bool Serve(SessionState& ss, Call call, bool rpc, const Buf& tail = Buf{}) {
  call.database = ss.database;
  call.user = ss.user;
  call.session = ss.id;
  size_t index = 0;
  // Exactly one way out is taken for the model: commit when the reply goes out whole, abort when
  // the client cancels or disconnects before that.
  Answer a = Resolve(ss, call, index);
  if (a.drop) {
    // The statement finished on the server, but its answer never reaches the client.
    if (a.commit) a.commit();
    return false;
  }
  bool cancelled = false, committed = false, aborted = false;
  // The wrapper notes that the commit ran, so a send that fails afterwards does not also trigger
  // abort.
  std::function<void()> commit;
  if (a.commit)
    commit = [&] {
      committed = true;
      a.commit();
    };
  bool ok = Stream(ss, a.reply, rpc, tail, cancelled, commit, [&] {
    // Runs before mu is taken, so abort is free to lock it.
    if (a.abort) a.abort();
    aborted = true;
    std::lock_guard lk(ss.s->mu);
    ss.s->journal[index].cancelled = true;
    ss.s->cancels++;
  });
  // A client that went away mid-statement ends it as an attention would.
  if (!ok && !committed && !aborted && a.abort) a.abort();
  return ok;
}

// The length counts its own 4 bytes, so with a total of 22 the statement starts 22 bytes after the
// header's beginning. A total below 4 is refused, as it could not even cover itself.
void SkipAllHeaders(Reader& r) {
  size_t at = r.Pos();
  uint32_t total = r.U32();
  if (total < 4) throw wire::ProtocolError("ALL_HEADERS too short");
  r.Seek(at + total);
}

// Builds an output value of the nullable integer type 0x26: the first 4 is its maximum length, the
// second the length present. The name is the client's own for the parameter.
Buf ReturnInt(const std::string& name, int value) {
  Buf b;
  b.U8(0xAC);
  b.U16(0);
  b.BVarChar(name);
  b.U8(1);  // output parameter
  b.U32(0);
  b.U16(0x0001);
  b.U8(0x26);
  b.U8(4);
  b.U8(4);
  b.U32(static_cast<uint32_t>(value));
  return b;
}

bool DoRPC(SessionState& ss, const std::string& msg) {
  Reader r(msg);
  SkipAllHeaders(r);
  uint16_t len = r.U16();
  std::string proc;
  // 0xFFFF in place of a name length means that a numeric procedure ID follows.
  if (len == 0xFFFF) {
    switch (r.U16()) {
      case 10:
        proc = "sp_executesql";
        break;
      case 11:
        proc = "sp_prepare";
        break;
      case 12:
        proc = "sp_execute";
        break;
      case 13:
        proc = "sp_prepexec";
        break;
      case 15:
        proc = "sp_unprepare";
        break;
      default:
        proc = "sp_unknown";
        break;
    }
  } else {
    proc = r.UCS2(len);
  }
  r.U16();  // option flags
  std::vector<Param> params;
  while (r.Left() > 0) {
    auto peek = static_cast<uint8_t>(msg[r.Pos()]);
    if (peek == 0x80 || peek == 0xFF) break;  // a further RPC in the batch is not read
    Param p;
    uint8_t n = r.U8();
    p.name = r.UCS2(n);
    p.output = (r.U8() & 0x01) != 0;
    p.value = wire::ReadParamValue(r);
    params.push_back(std::move(p));
  }
  Call call;
  call.procedure = proc;
  // The start is limited to the number of parameters, so a call with too few gives an empty list
  // instead of an invalid range.
  auto values_from = [&](size_t i) {
    return std::vector<Param>(params.begin() + static_cast<std::ptrdiff_t>(std::min(i, params.size())),
                              params.end());
  };
  std::string lproc = Lower(proc);
  if (lproc == "sp_executesql") {
    // The statement comes first, its parameter declarations second and the values from the third
    // on. The declarations are not passed on.
    call.text = params.empty() || !params[0].value ? "" : *params[0].value;
    call.params = values_from(2);
    return Serve(ss, call, true);
  }
  if (lproc == "sp_prepare" || lproc == "sp_prepexec") {
    std::string stmt = params.size() > 2 && params[2].value ? *params[2].value : "";
    // Handles are per session and start at 1, so 0, which sp_execute uses for a missing handle,
    // never names a statement.
    int handle = ss.next_handle++;
    ss.prepared[handle] = stmt;
    Buf tail = ReturnInt(params.empty() ? "" : params[0].name, handle);
    // A plain sp_prepare is answered here without consulting the rules or adding to the journal;
    // the statement appears there once it is executed.
    if (lproc == "sp_prepare") {
      Buf b = tail;
      b.U8(0x79);
      b.U32(0);
      wire::PutDone(b, 0xFE, 0, 0);
      return SendTokens(ss, b);
    }
    call.text = stmt;
    call.params = values_from(3);
    return Serve(ss, call, true, tail);
  }
  if (lproc == "sp_execute") {
    int handle = params.empty() || !params[0].value ? 0 : std::atoi(params[0].value->c_str());
    // Checked with count first, because operator[] would add an entry for an unknown handle.
    call.text = ss.prepared.count(handle) ? ss.prepared[handle] : "";
    call.params = values_from(1);
    return Serve(ss, call, true);
  }
  if (lproc == "sp_unprepare") {
    Buf b;
    b.U8(0x79);
    b.U32(0);
    wire::PutDone(b, 0xFE, 0, 0);
    return SendTokens(ss, b);
  }
  // Other procedures are matched as "EXEC " and their name, with the parameters kept apart, so
  // rules for them must be written that way.
  call.text = "EXEC " + proc;
  call.params = params;
  return Serve(ss, call, true);
}

// Runs one connection from first to last on its own thread. Returning ends it, and the thread's
// function closes the socket. Exceptions are caught here because one leaving a thread would end
// the whole process.
void RunSession(Server* server, Server::State* s, int fd) {
  SessionState ss(server, s, fd);
  try {
    uint8_t type;
    std::string msg;
    {
      // Registered before anything is answered, so that a test that has its answer finds it.
      std::lock_guard lk(g_sessions_mu);
      auto& v = SessionsOf(s);
      SessionInfo info;
      info.id = static_cast<int>(v.size()) + 1;
      ss.id = info.id;
      ss.info_index = v.size();
      v.push_back(info);
    }
    if (!ss.io.ReadMessage(type, msg) || type != wire::kPrelogin) return;
    int client_enc = 2;
    int answer = Prelogin(ss, msg, client_enc);
    if (answer < 0) return;
    if (answer == 3 && client_enc == 2) return;
    // Answers 1 and 3 keep TLS for the whole session, 0 uses it for the login message alone, 2
    // does without.
    bool tls = answer != 2;
    bool login_only = answer == 0;
    if (tls && !ss.io.Handshake(s->tls, ss.packet_size)) {
      UpdateSession(ss, [](SessionInfo& i) { i.failure = "TLS handshake failed"; });
      return;
    }
    if (!ss.io.ReadMessage(type, msg) || type != wire::kLogin7) return;
    UpdateSession(ss, [&](SessionInfo& i) {
      i.tls_login = tls;
      i.tls = tls && !login_only;
    });
    // The login message has been read encrypted by now; the reply to it must already go out in the
    // clear.
    if (login_only) ss.io.DropTls();
    if (!DoLogin(ss, msg)) return;
    for (;;) {
      if (!ss.io.ReadMessage(type, msg)) return;
      if (type == wire::kSQLBatch) {
        Reader r(msg);
        SkipAllHeaders(r);
        Call call;
        call.text = r.UCS2(r.Left() / 2);
        if (!Serve(ss, call, false)) return;
      } else if (type == wire::kRPC) {
        if (!DoRPC(ss, msg)) return;
      } else if (type == wire::kAttention) {
        Buf d;
        wire::PutDone(d, 0xFD, wire::kDoneAttn, 0);
        {
          std::lock_guard lk(s->mu);
          s->cancels++;
        }
        if (!SendTokens(ss, d)) return;
      } else if (type == wire::kTransaction) {
        Buf d;
        wire::PutDone(d, 0xFD, wire::kDoneFinal, 0);
        if (!SendTokens(ss, d)) return;
      } else {
        return;
      }
    }
  } catch (const std::exception& e) {
    UpdateSession(ss, [&](SessionInfo& i) { i.failure = e.what(); });
  }
}

}  // namespace

Server::Server(Options options) : s_(std::make_unique<State>()) {
  s_->opt = std::move(options);
  // Without a folder as the server sees it, both sides use the same path and LocalPath merely
  // checks it.
  if (s_->opt.backup_dir_server.empty()) s_->opt.backup_dir_server = s_->opt.backup_dir_local;
  s_->clock = [] { return std::chrono::system_clock::now(); };
}

Server::~Server() {
  // Stop joins the threads first, as they use the state released below.
  Stop();
  if (s_->tls) SSL_CTX_free(s_->tls);
  if (!s_->scratch.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(s_->scratch, ec);
  }
  std::lock_guard lk(g_sessions_mu);
  // The key is an address that a later server may be given again; it would then start with this
  // one's sessions.
  g_sessions.erase(s_.get());
}

void Server::Start(int port) {
  // Made only once, so a server started again after Stop keeps its certificates and clients can go
  // on using the same CA file.
  if (s_->opt.encryption != Encryption::kNotSupported && !s_->tls) {
    s_->tls = MakeTlsContext(s_->opt.host_name, s_->ca_pem);
    char tmpl[] = "/tmp/brv-mssql-standin-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    s_->scratch = tmpl;
    s_->ca_file = s_->scratch + "/ca.pem";
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the server listens.
    std::ofstream(s_->ca_file) << s_->ca_pem;
  }
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 64) != 0) {
    close(fd);
    throw std::runtime_error("the stand-in cannot listen on 127.0.0.1:" + std::to_string(port));
  }
  socklen_t len = sizeof a;
  // Port 0 lets the system choose a free port, so the real one has to be read back.
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  s_->port = ntohs(a.sin_port);
  s_->listen_fd = fd;
  s_->stopping = false;
  State* st = s_.get();
  s_->acceptor = std::thread([this, st] {
    for (;;) {
      int c = accept4(st->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        // Stop sets stopping before it shuts the socket down, so the failed accept is recognised
        // as the end.
        if (st->stopping) return;
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      int one = 1;
      setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::lock_guard lk(st->conns_mu);
      if (st->stopping) {
        close(c);
        return;
      }
      // A slot number stays right while the vector grows. The thread is started under conns_mu, so
      // its closing steps wait until the slot and thread are stored.
      size_t slot = st->fds.size();
      st->fds.push_back(c);
      st->threads.emplace_back([this, st, c, slot] {
        RunSession(this, st, c);
        std::lock_guard lk2(st->conns_mu);
        // Closing and clearing the slot under one lock keeps Stop from shutting down a descriptor
        // number that has since been reused.
        close(c);
        st->fds[slot] = -1;
      });
    }
  });
}

bool Server::StartBrowser(const std::string& instance, const std::string& address) {
  if (s_->browser_lock < 0) {
    // The file lock makes servers, also those of other processes, take turns at UDP port 1434.
    // flock waits until the holder lets go, which Stop does.
    s_->browser_lock = open("/tmp/brv-mssql-browser.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0666);
    if (s_->browser_lock < 0 || flock(s_->browser_lock, LOCK_EX) != 0) return false;
  }
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(1434);
  if (inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1 ||
      bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return false;
  }
  s_->browser_fd = fd;
  State* st = s_.get();
  std::string name = server_name_for_browser(st->opt.server_name);
  s_->browser = std::thread([st, fd, instance, name] {
    for (;;) {
      char buf[512];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) {
        // Stop wakes this thread with an empty datagram after setting browser_fd to -1; an empty
        // datagram from elsewhere is ignored.
        if (st->stopping || st->browser_fd < 0) return;
        continue;
      }
      // 0x03: all instances; 0x04 followed by a name: that instance (compared without case).
      std::string asked =
          n > 1 && buf[0] == 0x04 ? std::string(buf + 1, strnlen(buf + 1, static_cast<size_t>(n - 1))) : "";
      if (buf[0] != 0x03 && !(buf[0] == 0x04 && Lower(asked) == Lower(instance))) continue;
      std::string text = "ServerName;" + name + ";InstanceName;" + instance + ";IsClustered;No;Version;" +
                         st->opt.version + ";tcp;" + std::to_string(st->port) + ";;";
      // The length goes low byte first: a text of 300 characters gives 0x2C 0x01.
      std::string reply = {0x05, static_cast<char>(text.size() & 0xff), static_cast<char>(text.size() >> 8)};
      reply += text;
      st->browser_requests++;
      sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  });
  return true;
}

int Server::BrowserRequests() const { return s_->browser_requests; }

void Server::Stop() {
  if (s_->browser_fd >= 0) {
    int fd = s_->browser_fd;
    // Cleared before the wake-up below, since the thread checks it to tell stopping from a stray
    // datagram. The socket is closed only after the join, while its number cannot have been
    // reused.
    s_->browser_fd = -1;
    shutdown(fd, SHUT_RDWR);
    // A datagram socket's recvfrom is not woken by shutdown everywhere: a datagram to itself is.
    sockaddr_in self{};
    socklen_t len = sizeof self;
    getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len);
    int w = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sendto(w, "", 0, 0, reinterpret_cast<sockaddr*>(&self), len);
    close(w);
    if (s_->browser.joinable()) s_->browser.join();
    close(fd);
  }
  if (s_->browser_lock >= 0) {
    close(s_->browser_lock);
    s_->browser_lock = -1;
  }
  // Makes a second Stop harmless, such as the destructor's after an explicit one.
  if (s_->listen_fd < 0) return;
  s_->stopping = true;
  shutdown(s_->listen_fd, SHUT_RDWR);
  if (s_->acceptor.joinable()) s_->acceptor.join();
  close(s_->listen_fd);
  s_->listen_fd = -1;
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(s_->conns_mu);
    for (int fd : s_->fds) {
      if (fd >= 0) shutdown(fd, SHUT_RDWR);
    }
    // The threads are taken out and joined after the lock is released, because each needs conns_mu
    // to finish.
    threads.swap(s_->threads);
  }
  for (auto& t : threads) t.join();
  // Only after the joins, since ending threads still write to their slots.
  s_->fds.clear();
}

int Server::port() const { return s_->port; }
std::string Server::CACertPEM() const { return s_->ca_pem; }
std::string Server::CACertFile() const { return s_->ca_file; }
const Options& Server::options() const { return s_->opt; }

// Rules are held by pointer, so the returned reference stays valid as more are added and callers
// can go on setting fields such as params and times.
Rule& Server::On(std::string text, Reply reply) {
  auto r = std::make_unique<Rule>();
  r->text = std::move(text);
  r->reply = std::move(reply);
  std::lock_guard lk(s_->mu);
  s_->rules.push_back(std::move(r));
  return *s_->rules.back();
}

Rule& Server::On(std::string text, std::function<Reply(const Call&)> answer) {
  // The rule enters the list before its callback is set, so rules belong in place before a client
  // sends the statements they answer.
  Rule& r = On(std::move(text), Reply{});
  std::lock_guard lk(s_->mu);
  r.answer = std::move(answer);
  return r;
}

Rule& Server::OnPattern(std::string pattern, Reply reply) {
  Rule& r = On(std::move(pattern), std::move(reply));
  std::lock_guard lk(s_->mu);
  r.pattern = true;
  return r;
}

Rule& Server::OnPattern(std::string pattern, std::function<Reply(const Call&)> answer) {
  Rule& r = On(std::move(pattern), std::move(answer));
  std::lock_guard lk(s_->mu);
  r.pattern = true;
  return r;
}

void Server::DisableBuiltins() {
  std::lock_guard lk(s_->mu);
  s_->builtins = false;
}

std::vector<Call> Server::Calls() const {
  // Returns a copy made under the lock, so a test can walk through it while sessions add calls.
  std::lock_guard lk(s_->mu);
  return s_->journal;
}

std::vector<Call> Server::Unexpected() const {
  std::lock_guard lk(s_->mu);
  std::vector<Call> out;
  for (const auto& c : s_->journal) {
    if (!c.expected) out.push_back(c);
  }
  return out;
}

std::vector<std::string> Server::Texts() const {
  std::lock_guard lk(s_->mu);
  std::vector<std::string> out;
  for (const auto& c : s_->journal) out.push_back(c.text);
  return out;
}

// Empty when no call went unanswered, so a test can compare it with "" and show it on failure.
// Takes no lock itself, since Unexpected does.
std::string Server::UnexpectedReport() const {
  std::string out;
  for (const auto& c : Unexpected()) {
    out += "unexpected statement: " + c.text;
    for (const auto& p : c.params) out += " " + p.name + "=" + (p.value ? "'" + *p.value + "'" : "NULL");
    out += "\n";
  }
  return out;
}

void Server::ClearJournal() {
  std::lock_guard lk(s_->mu);
  s_->journal.clear();
}

int Server::Connections() const {
  // Counts successful logins since construction; it does not go down when clients leave.
  std::lock_guard lk(s_->mu);
  return s_->connections;
}

int Server::Cancels() const {
  std::lock_guard lk(s_->mu);
  return s_->cancels;
}

std::vector<SessionInfo> Server::Sessions() const {
  std::lock_guard lk(g_sessions_mu);
  return g_sessions[s_.get()];
}

void Server::SetClock(std::function<std::chrono::system_clock::time_point()> now) {
  std::lock_guard lk(s_->mu);
  s_->clock = std::move(now);
}

int Server::UtcOffsetMinutes(std::chrono::system_clock::time_point t) const {
  // A named zone wins over the fixed offset and is looked up for the time t, so summer time is
  // respected. An unknown zone falls back to the fixed offset.
  if (s_->opt.time_zone.empty()) return s_->opt.utc_offset_minutes;
  cctz::time_zone tz;
  if (!cctz::load_time_zone(s_->opt.time_zone, &tz)) return s_->opt.utc_offset_minutes;
  return tz.lookup(std::chrono::time_point_cast<cctz::seconds>(t)).offset / 60;
}

std::string Server::LocalTime(std::chrono::system_clock::time_point t) const {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count() +
            static_cast<int64_t>(UtcOffsetMinutes(t)) * 60000;
  // Division rounds toward zero, so times before 1970 need the shift to round down: -1 ms gives
  // day -1 and a rest of 86399999, keeping the rest within one day.
  int64_t days = ms >= 0 ? ms / 86400000 : (ms - 86399999) / 86400000;
  int64_t rest = ms - days * 86400000;
  // 1970-01-01 is day 25567 after 1900-01-01.
  return wire::FormatDateTime(days + 25567, rest);
}

std::chrono::system_clock::time_point Server::Now() const {
  // The clock is copied and called without the lock, so a test's clock may use the server itself.
  std::function<std::chrono::system_clock::time_point()> clock;
  {
    std::lock_guard lk(s_->mu);
    clock = s_->clock;
  }
  return clock();
}

std::string Server::LocalNow() const { return LocalTime(Now()); }

std::string Server::LocalPath(const std::string& server_path) const {
  auto norm = [](std::string p) {
    // A backslash or a drive colon marks a Windows path, which is compared without case and with
    // either separator; other paths keep their case.
    bool win = p.find('\\') != std::string::npos || (p.size() > 1 && p[1] == ':');
    if (win) {
      for (auto& c : p) c = c == '/' ? '\\' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    while (!p.empty() && (p.back() == '/' || p.back() == '\\')) p.pop_back();
    return p;
  };
  std::string dir = norm(s_->opt.backup_dir_server);
  std::string path = norm(server_path);
  // The path must continue past the folder with a separator and at least one more character;
  // otherwise the result is empty.
  if (dir.empty() || path.size() <= dir.size() + 1 || path.compare(0, dir.size(), dir) != 0) return "";
  char sep = path[dir.size()];
  // Keeps a folder that merely starts alike from matching: with "/bk", the path "/bkx/a" has "x"
  // here.
  if (sep != '/' && sep != '\\') return "";
  std::string rest = server_path.substr(dir.size() + 1);
  // The name is taken from the original text (a lower-cased Windows path would lose its case).
  std::string name = server_path.substr(server_path.size() - rest.size());
  // Only files directly in the folder are mapped. With the folder "C:\Backup",
  // "c:\backup\Sales.bak" gives "Sales.bak" in the local folder, while a name with a further
  // separator gives an empty result.
  if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos) return "";
  return s_->opt.backup_dir_local + "/" + name;
}

}  // namespace brevane::mssqlstandin
