// Grapheme clusters (user-perceived characters) over ICU's character breaks.
#include "platform/text.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>

#include <memory>
#include <vector>

#include "platform/text_internal.h"

namespace platform::text {

using namespace detail;

namespace {

// ---------------------------------------------------------------------------
// Grapheme clusters. Runs of ASCII are split without ICU (between two ASCII
// characters there is always a boundary, except inside CR LF); anything else
// asks an ICU character break iterator over the UTF-8 bytes directly.

class BreakIteratorPool {
 public:
  // A thread's iterator; a nested user gets its own copy.
  static icu::BreakIterator* acquire(bool& owned) {
    Slot& slot = local();
    if (slot.iterator && !slot.busy) {
      slot.busy = true;
      owned = false;
      return slot.iterator.get();
    }
    owned = true;
    const icu::BreakIterator* proto = prototype();
    return proto ? proto->clone() : nullptr;
  }
  static void release(icu::BreakIterator* it, bool owned) {
    if (owned) {
      delete it;
    } else {
      local().busy = false;
    }
  }

 private:
  struct Slot {
    std::unique_ptr<icu::BreakIterator> iterator;
    bool busy = false;
  };
  static const icu::BreakIterator* prototype() {
    static const icu::BreakIterator* proto = [] {
      UErrorCode status = U_ZERO_ERROR;
      icu::BreakIterator* it = icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status);
      if (U_FAILURE(status)) {
        delete it;
        return static_cast<icu::BreakIterator*>(nullptr);
      }
      return it;
    }();
    return proto;
  }
  static Slot& local() {
    thread_local Slot slot;
    if (!slot.iterator && prototype()) slot.iterator.reset(prototype()->clone());
    return slot;
  }
};

inline bool isAsciiControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

}  // namespace

namespace detail {

// Ranges of grapheme-break class Other that Chinese and Japanese text is mostly made of
// (CJK punctuation before its tone marks, the ideographs of extension A and of the main
// block, full-width ASCII forms): answered without a property lookup per character.
bool isCommonOther(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x3000 && c <= 0x3029) ||
         (c >= 0xFF01 && c <= 0xFF5E);
}

}  // namespace detail

namespace {

class Clusters {
 public:
  explicit Clusters(std::string_view s) : s_(s) {}
  ~Clusters() {
    if (bi_) BreakIteratorPool::release(bi_, owned_);
    utext_close(&ut_);
  }
  Clusters(const Clusters&) = delete;
  Clusters& operator=(const Clusters&) = delete;

  std::size_t size() const { return s_.size(); }

  // The boundary after boundary p (p < size).
  std::size_t next(std::size_t p) {
    const auto c = byte(p);
    if (c < 0x80) {
      if (c == '\r' && p + 1 < s_.size() && s_[p + 1] == '\n') return p + 2;
      if (isAsciiControl(c) || p + 1 == s_.size() || byte(p + 1) < 0x80) return p + 1;
    }
    const Decoded here = decodeAt(s_, p);
    if (here.ok) {
      const std::size_t q = p + here.len;
      if (q == s_.size()) return q;
      const Decoded after = decodeAt(s_, q);
      if (after.ok && standsAlone(here.cp) && standsAlone(after.cp) && !(here.cp == '\r' && after.cp == '\n'))
        return q;
    }
    return icuNext(p);
  }

  // The boundary before boundary p (p > 0).
  std::size_t prev(std::size_t p) {
    const auto c = byte(p - 1);
    if (c < 0x80) {
      if (c == '\n' && p >= 2 && s_[p - 2] == '\r') return p - 2;
      if (isAsciiControl(c) || p == 1 || byte(p - 2) < 0x80) return p - 1;
    }
    if (const auto last = decodeBefore(s_, p)) {
      if (last->second == 0) return 0;
      const auto before = decodeBefore(s_, last->second);
      if (before && standsAlone(before->first) && standsAlone(last->first) &&
          !(before->first == '\r' && last->first == '\n'))
        return last->second;
    }
    return icuPrev(p);
  }

  // Byte offset after the first n clusters (size() when there are fewer).
  std::size_t advance(std::size_t from, std::size_t n) {
    std::size_t p = from;
    while (n > 0 && p < s_.size()) {
      p = next(p);
      --n;
    }
    return p;
  }

 private:
  unsigned char byte(std::size_t i) const { return static_cast<unsigned char>(s_[i]); }

  // ASCII and the code points of grapheme-break class Other or Control join no such
  // neighbour (UAX #29 GB4, GB5, GB999): two of them in a row, other than CR LF, always
  // have a boundary between them, so CJK and most other text needs no break iterator.
  static bool standsAlone(char32_t c) {
    if (c < 0x80 || isCommonOther(c)) return true;
    const auto gcb = u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_GRAPHEME_CLUSTER_BREAK);
    return gcb == U_GCB_OTHER || gcb == U_GCB_CONTROL;
  }

  bool ready() {
    if (bi_) return true;
    if (failed_ || s_.size() > static_cast<std::size_t>(INT32_MAX)) return false;
    UErrorCode status = U_ZERO_ERROR;
    utext_openUTF8(&ut_, s_.data(), static_cast<int64_t>(s_.size()), &status);
    if (U_SUCCESS(status)) bi_ = BreakIteratorPool::acquire(owned_);
    if (bi_) bi_->setText(&ut_, status);
    if (!bi_ || U_FAILURE(status)) {
      if (bi_) BreakIteratorPool::release(bi_, owned_);
      bi_ = nullptr;
      failed_ = true;
      return false;
    }
    return true;
  }

  // Without ICU (no data, or a text beyond its offsets) fall back to code points.
  std::size_t codePointNext(std::size_t p) const { return p + decodeAt(s_, p).len; }
  std::size_t codePointPrev(std::size_t p) const {
    if (auto d = decodeBefore(s_, p)) return d->second;
    return p - 1;
  }

  std::size_t icuNext(std::size_t p) {
    if (!ready()) return codePointNext(p);
    const int32_t r = current_ == static_cast<int64_t>(p) ? bi_->next() : bi_->following(static_cast<int32_t>(p));
    if (r == icu::BreakIterator::DONE || static_cast<std::size_t>(r) <= p) {
      current_ = -1;
      return codePointNext(p);
    }
    current_ = r;
    return static_cast<std::size_t>(r);
  }

  std::size_t icuPrev(std::size_t p) {
    if (!ready()) return codePointPrev(p);
    const int32_t r = current_ == static_cast<int64_t>(p) ? bi_->previous() : bi_->preceding(static_cast<int32_t>(p));
    if (r == icu::BreakIterator::DONE || r < 0 || static_cast<std::size_t>(r) >= p) {
      current_ = -1;
      return codePointPrev(p);
    }
    current_ = r;
    return static_cast<std::size_t>(r);
  }

  std::string_view s_;
  UText ut_ = UTEXT_INITIALIZER;
  icu::BreakIterator* bi_ = nullptr;
  bool owned_ = false;
  bool failed_ = false;
  int64_t current_ = -1;  // where bi_ stands, so sequential walks use next()/previous()
};

}  // namespace

// ---------------------------------------------------------------------------
// Grapheme clusters

std::size_t length(std::string_view s) {
  if (isAscii(s)) {
    std::size_t n = s.size();
    for (std::size_t i = 0; i + 1 < s.size(); ++i)
      if (s[i] == '\r' && s[i + 1] == '\n') --n;
    return n;
  }
  Clusters c(s);
  std::size_t n = 0;
  for (std::size_t p = 0; p < s.size(); p = c.next(p)) ++n;
  return n;
}

std::string prefix(std::string_view s, std::size_t n) {
  Clusters c(s);
  return std::string(s.substr(0, c.advance(0, n)));
}

std::string suffix(std::string_view s, std::size_t n) {
  Clusters c(s);
  std::size_t p = s.size();
  while (n > 0 && p > 0) {
    p = c.prev(p);
    --n;
  }
  return std::string(s.substr(p));
}

std::string substr(std::string_view s, std::size_t from, std::size_t count) {
  Clusters c(s);
  const std::size_t begin = c.advance(0, from);
  const std::size_t end = c.advance(begin, count);
  return std::string(s.substr(begin, end - begin));
}

std::string cut(std::string_view s, std::size_t limit) {
  if (limit == 0) return {};
  Clusters c(s);
  const std::size_t keep = c.advance(0, limit - 1);
  const std::size_t whole = c.advance(keep, 1);
  if (whole == s.size()) return std::string(s);  // fits in limit clusters
  std::string out(s.substr(0, keep));
  out += kEllipsis;
  return out;
}

std::string cutAfter(std::string_view s, std::size_t limit) {
  Clusters c(s);
  const std::size_t keep = c.advance(0, limit);
  if (keep == s.size()) return std::string(s);
  std::string out(s.substr(0, keep));
  out += kEllipsis;
  return out;
}

std::size_t graphemeIndexAtByte(std::string_view s, std::size_t byte) {
  Clusters c(s);
  std::size_t n = 0;
  for (std::size_t p = 0; p < s.size();) {
    p = c.next(p);
    if (p > byte) break;
    ++n;
  }
  return n;
}

std::size_t byteOffsetOfGrapheme(std::string_view s, std::size_t index) {
  Clusters c(s);
  return c.advance(0, index);
}

// ---------------------------------------------------------------------------
// Clusters as values

std::vector<std::string> graphemeClusters(std::string_view s) {
  std::vector<std::string> out;
  Clusters c(s);
  for (std::size_t p = 0; p < s.size();) {
    const std::size_t q = c.next(p);
    out.emplace_back(s.substr(p, q - p));
    p = q;
  }
  return out;
}

bool isNumericCluster(std::string_view cluster) {
  if (cluster.empty()) return false;
  const Decoded first = decodeAt(cluster, 0);
  if (!first.ok) return false;
  return u_getIntPropertyValue(static_cast<UChar32>(first.cp), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

}  // namespace platform::text
