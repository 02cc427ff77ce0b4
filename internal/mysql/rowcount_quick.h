// The quick reading of the row counter's skip and values states, compiled by rowcount.cc once per
// instruction set. It defines the functions BRV_QUICK_NAME and BRV_QUICK_STEP (one block) with the
// target attributes BRV_QUICK_TARGET, the block masks of BRV_QUICK_MASKS and the prefix XOR of
// BRV_QUICK_PREFIX, and undefines those five names at its end. No include guard: it is meant to
// be included more than once, and only by rowcount.cc.
//
// A block outside quoted text or inside single quotes is read with bit arithmetic: the escaped
// bytes (after an odd run of backslashes) and the single-quoted stretches are worked out for the
// whole block, and only the parentheses outside them are walked. That reading is the exact one
// when the block holds, outside those stretches, no backslash, no other quote character, no ";"
// and no "*"; the first block that does ends the reading, untouched, for the exact walk.

// One block: true when it was read (the state then moves on), false when it needs the exact walk
// (the state is untouched then).
BRV_QUICK_TARGET __attribute__((always_inline)) inline bool BRV_QUICK_STEP(const QuickMasks& m, size_t len,
                                                                           uint8_t& quote, bool& esc,
                                                                           int64_t& depth, int64_t& rows,
                                                                           bool counting) {
  uint64_t escaped = 0;
  uint64_t carry = esc ? 1 : 0;
  uint64_t in_str;
  if ((m.sq | m.bs) == 0) {
    // No quote and no backslash: the block lies wholly inside or wholly outside the text (an
    // escaped first byte is then no quote either).
    in_str = quote ? ~uint64_t{0} : 0;
    carry = 0;
  } else {
    if (m.bs == 0) {
      escaped = carry;  // only an escape carried over: the first byte
      carry = 0;
    } else {
      escaped = EscapedBytes(m.bs, carry);
    }
    in_str = BRV_QUICK_PREFIX(m.sq & ~escaped) ^ (quote ? ~uint64_t{0} : 0);
  }
  const uint64_t outside = ~in_str;
  if (((m.bs | m.other) & outside) != 0) return false;
  const uint64_t opens = m.open & outside;
  const uint64_t closes = m.close & outside;
  uint64_t parens = opens | closes;
  if (parens != 0 && depth <= 1) {
    // Tuples without nested parentheses alternate "(" and ")": then every "(" opens at depth 0.
    const uint64_t inside = BRV_QUICK_PREFIX(parens) ^ (depth ? ~uint64_t{0} : 0);
    if ((opens & ~inside) == 0 && (closes & inside) == 0) {
      if (counting) rows += __builtin_popcountll(opens);
      depth = static_cast<int64_t>(inside >> 63);
      parens = 0;
    }
  }
  while (parens) {
    const uint64_t bit = parens & (~parens + 1);
    parens ^= bit;
    if (opens & bit) {
      rows += (depth == 0 && counting) ? 1 : 0;
      ++depth;
    } else if (depth > 0) {
      --depth;
    }
  }
  quote = (in_str >> 63) ? '\'' : 0;
  esc = len == 64 ? carry != 0 : ((escaped >> len) & 1) != 0;
  return true;
}

BRV_QUICK_TARGET size_t BRV_QUICK_NAME(const uint8_t* p, size_t n, QuickState& s) {
  uint8_t quote = s.quote;
  bool esc = s.esc;
  int64_t depth = s.depth;
  int64_t rows = s.rows;
  const bool counting = s.counting;
  size_t done = 0;
  bool stopped = false;
  for (; done + 64 <= n; done += 64) {
    if (!BRV_QUICK_STEP(BRV_QUICK_MASKS(p + done), 64, quote, esc, depth, rows, counting)) {
      stopped = true;
      break;
    }
  }
  if (!stopped && done < n) {
    alignas(64) uint8_t block[64] = {};
    memcpy(block, p + done, n - done);
    if (BRV_QUICK_STEP(BRV_QUICK_MASKS(block), n - done, quote, esc, depth, rows, counting)) done = n;
  }
  s.quote = quote;
  s.esc = esc;
  s.depth = depth;
  s.rows = rows;
  return done;
}

#undef BRV_QUICK_NAME
#undef BRV_QUICK_TARGET
#undef BRV_QUICK_MASKS
#undef BRV_QUICK_PREFIX
#undef BRV_QUICK_STEP
