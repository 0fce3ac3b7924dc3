#pragma once

// JSON documents from status pages, read leniently about their text: the
// parser refuses bytes that are not well-formed UTF-8 and \u escapes of lone
// surrogates, while a page with one broken name should still be read. Both
// become U+FFFD on the way in, a few bytes at a time, so the body is never
// copied.
//
// Documents are read as a stream of events (rapidjson's reader: nlohmann's
// lexer was the largest single cost of a probe), handed to decoders that
// keep only what they want.

#include <cstddef>
#include <iterator>
#include <cstdint>
#include <cstring>
#include <exception>
#include <rapidjson/error/error.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>
#include <string>
#include <string_view>

#include "utils/error.h"
#include "utils/words.h"

// The reader's own scans of a body in memory go a byte at a time through the
// stream's end check; these two take the common runs (plain text inside a
// string, white space between tokens) a word or a pointer step at a time.
// They must be seen before any parse is compiled, hence here, beside the
// only include of the reader.
namespace rapidjson {

template <>
inline void SkipWhitespace(MemoryStream& is) {
  const char* p = is.src_;
  const char* const end = is.end_;
  while (p != end && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')) ++p;
  is.src_ = p;
}

// Copies the plain part of a string (up to a quote, a backslash or a
// control byte) to the reader's buffer; the reader then takes what stopped
// it byte by byte as before. Bytes from 0x80 up are copied as they are, as
// the reader's own loop copies them without validating.
template <>
template <>
inline void GenericReader<UTF8<>, UTF8<>, CrtAllocator>::ScanCopyUnescapedString(
    MemoryStream& is, GenericReader<UTF8<>, UTF8<>, CrtAllocator>::StackStream<char>& os) {
  const char* p = is.src_;
  const char* const end = is.end_;
  while (end - p >= 8) {
    const std::uint64_t w = utils::LoadWord(p);
    if (utils::WordHasByteBelow(w, 0x20) || utils::WordHasByte(w, '"') ||
        utils::WordHasByte(w, '\\')) {
      break;
    }
    std::memcpy(os.Push(8), p, 8);
    p += 8;
  }
  while (p != end && *p != '"' && *p != '\\' && static_cast<unsigned char>(*p) >= 0x20) {
    os.Put(*p++);
  }
  is.src_ = p;
}

}  // namespace rapidjson

namespace metrics {
namespace detail {

// The body as the parser should see it.
class RepairedInput {
 public:
  explicit RepairedInput(std::string_view in) : in_(in) {}

  bool AtEnd() {
    if (pos_ == len_) Refill();
    return pos_ == len_;
  }
  const char& Current() const { return buf_[pos_]; }
  void Advance() { ++pos_; }

 private:
  void Refill();
  void Emit(std::string_view bytes);

  std::string_view in_;
  std::size_t at_ = 0;
  bool in_string_ = false;
  char buf_[12] = {};
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

class RepairedIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  RepairedIterator() = default;  // the end
  explicit RepairedIterator(RepairedInput* in) : in_(in) {}

  const char& operator*() const { return in_->Current(); }
  RepairedIterator& operator++() {
    in_->Advance();
    return *this;
  }
  RepairedIterator operator++(int) {
    RepairedIterator old = *this;
    in_->Advance();
    return old;
  }
  friend bool operator==(const RepairedIterator& a, const RepairedIterator& b) {
    return a.AtEnd() == b.AtEnd();
  }

 private:
  bool AtEnd() const { return in_ == nullptr || in_->AtEnd(); }
  RepairedInput* in_ = nullptr;
};

// True when the body holds something the repair would change. Most pages
// hold nothing of the kind and are parsed straight from memory, several times
// faster than through the byte-at-a-time repair.
bool NeedsRepair(std::string_view body);

}  // namespace detail

// Documents nested deeper than this are refused before they are parsed:
// every level costs the readers that build a tree or keep a path memory, so
// a body of nothing but brackets would cost hundreds of bytes per byte.
inline constexpr std::size_t kMaxJsonDepth = 256;

// Depth at which the reader refuses any document. It keeps eight bytes per
// open level, so a body of nothing but brackets would cost eight times its
// size without a bound; this one holds that to a megabyte, far above any
// page (and above the skipped values the readers pass over).
inline constexpr std::size_t kMaxReaderDepth = std::size_t{1} << 17;

// True when arrays and objects in `body` (outside strings) nest deeper
// than `limit`. One pass, no allocation.
bool NestedDeeperThan(std::string_view body, std::size_t limit);

// A parse failure for a body nested deeper than kMaxJsonDepth; else ok.
utils::Status RefuseDeepNesting(std::string_view body);

namespace detail {

// The body as rapidjson's reader takes it, through the repair: `Peek` and
// `Take` answer '\0' at the end, as the reader expects of a stream.
class RepairedStream {
 public:
  using Ch = char;
  explicit RepairedStream(RepairedInput& in) : in_(in) {}
  Ch Peek() const { return in_.AtEnd() ? '\0' : in_.Current(); }
  Ch Take() {
    if (in_.AtEnd()) return '\0';
    const char c = in_.Current();
    in_.Advance();
    ++taken_;
    return c;
  }
  std::size_t Tell() const { return taken_; }
  // Only parsing in place writes to the stream, which is never asked for.
  Ch* PutBegin() { return nullptr; }
  void Put(Ch) {}
  void Flush() {}
  std::size_t PutEnd(Ch*) { return 0; }

 private:
  RepairedInput& in_;
  std::size_t taken_ = 0;
};

// A JSON number as the decoders take it: integers as such when they fit,
// everything else as a double beside its text as written. `overflow` is set
// when the number does not fit a double either.
struct NumberValue {
  enum class Kind { kInteger, kUnsigned, kFloat } kind = Kind::kFloat;
  std::int64_t integer = 0;
  std::uint64_t unsigned_integer = 0;
  double floating = 0;
  bool overflow = false;
};
NumberValue ReadNumber(const std::string& text);

// "parse error at byte N: what" for a reader's error code.
std::string ParseErrorText(rapidjson::ParseErrorCode code, std::size_t at);

// Hands the reader's events to a decoder written against the interface
// below (null, boolean, number_*, string, key, start_/end_object,
// start_/end_array, parse_error). Texts arrive in one buffer that is reused,
// so a decoder may move them out.
template <typename Sax>
class SaxAdapter {
 public:
  SaxAdapter(Sax* sax, std::size_t max_depth) : sax_(sax), max_depth_(max_depth) {}

  bool Null() { return sax_->null(); }
  bool Bool(bool b) { return sax_->boolean(b); }
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
    text_.assign(s, n);
    const NumberValue v = ReadNumber(text_);
    if (v.overflow) {
      error_ = "number overflow parsing '" + text_ + "'";
      return false;
    }
    switch (v.kind) {
      case NumberValue::Kind::kInteger:
        return sax_->number_integer(v.integer);
      case NumberValue::Kind::kUnsigned:
        return sax_->number_unsigned(v.unsigned_integer);
      case NumberValue::Kind::kFloat:
        break;
    }
    return sax_->number_float(v.floating, text_);
  }
  // Numbers always arrive as text (RawNumber); these are never called.
  bool Int(int) { return false; }
  bool Uint(unsigned) { return false; }
  bool Int64(std::int64_t) { return false; }
  bool Uint64(std::uint64_t) { return false; }
  bool Double(double) { return false; }
  bool String(const char* s, rapidjson::SizeType n, bool) {
    text_.assign(s, n);
    return sax_->string(text_);
  }
  bool Key(const char* s, rapidjson::SizeType n, bool) {
    // Decoders that only look at keys take them in place, uncopied.
    if constexpr (requires(Sax* x, std::string_view k) { x->key_view(k); }) {
      return sax_->key_view(std::string_view(s, n));
    } else {
      text_.assign(s, n);
      return sax_->key(text_);
    }
  }
  bool StartObject() { return Deeper() && sax_->start_object(static_cast<std::size_t>(-1)); }
  bool EndObject(rapidjson::SizeType) {
    --depth_;
    return sax_->end_object();
  }
  bool StartArray() { return Deeper() && sax_->start_array(static_cast<std::size_t>(-1)); }
  bool EndArray(rapidjson::SizeType) {
    --depth_;
    return sax_->end_array();
  }

  // Why the adapter itself stopped the reader; empty when the decoder did.
  const std::string& Error() const { return error_; }

 private:
  bool Deeper() {
    if (++depth_ <= max_depth_) return true;
    error_ = "nested deeper than " + std::to_string(max_depth_) + " levels";
    return false;
  }

  Sax* sax_;
  const std::size_t max_depth_;
  std::size_t depth_ = 0;
  std::string text_;
  std::string error_;
};

// The reader's verdict, as the decoder's parse_error hears it. A NUL byte
// ends the document as the end of the body would; what follows it is not
// read.
template <typename Sax>
bool FinishParse(const rapidjson::ParseResult& result, const SaxAdapter<Sax>& adapter, Sax* sax) {
  if (!result.IsError()) return true;
  if (result.Code() == rapidjson::kParseErrorTermination) {
    if (adapter.Error().empty()) return false;  // the decoder's own refusal
    return sax->parse_error(result.Offset(), adapter.Error());
  }
  return sax->parse_error(result.Offset(), ParseErrorText(result.Code(), result.Offset()));
}

inline constexpr unsigned kReaderFlags =
    rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag;

}  // namespace detail

// One pass feeding two decoders of the same document: each event goes to
// both, and the pass stops when either refuses. Both hear a syntax error.
template <typename A, typename B>
class SaxTee {
 public:
  SaxTee(A* a, B* b) : a_(a), b_(b) {}

  bool null() { return a_->null() && b_->null(); }
  bool boolean(bool v) { return a_->boolean(v) && b_->boolean(v); }
  bool number_integer(std::int64_t v) { return a_->number_integer(v) && b_->number_integer(v); }
  bool number_unsigned(std::uint64_t v) {
    return a_->number_unsigned(v) && b_->number_unsigned(v);
  }
  bool number_float(double v, const std::string& text) {
    return a_->number_float(v, text) && b_->number_float(v, text);
  }
  // The first may move the text out; the second gets its own copy.
  bool string(std::string& v) {
    copy_ = v;
    return a_->string(copy_) && b_->string(v);
  }
  bool key(std::string& k) {
    copy_ = k;
    return a_->key(copy_) && b_->key(k);
  }
  bool key_view(std::string_view k)
    requires(requires(A* a, B* b) {
      a->key_view(k);
      b->key_view(k);
    })
  {
    return a_->key_view(k) && b_->key_view(k);
  }
  bool start_object(std::size_t n) { return a_->start_object(n) && b_->start_object(n); }
  bool end_object() { return a_->end_object() && b_->end_object(); }
  bool start_array(std::size_t n) { return a_->start_array(n) && b_->start_array(n); }
  bool end_array() { return a_->end_array() && b_->end_array(); }
  bool parse_error(std::size_t at, const std::string& what) {
    a_->parse_error(at, what);
    b_->parse_error(at, what);
    return false;
  }
  // The first decoder's error, else the second's.
  const std::string& Error() const { return a_->Error().empty() ? b_->Error() : a_->Error(); }

 private:
  A* a_;
  B* b_;
  std::string copy_;
};

// Runs `sax` over `body` as repaired: true when the whole body was one JSON
// document and the decoder took every event. A number whose exponent is
// beyond a double's range is refused even where its value is zero ("0e400").
// On a syntax error the decoder's parse_error(byte, text) is called and its
// answer returned; so it is for a document nested deeper than `max_depth`,
// which decoders whose memory grows with the depth set lower. A leading
// byte-order mark is skipped. The reader is iterative, so nesting costs no
// call stack.
template <typename Sax>
bool SaxParseRepaired(std::string_view body, Sax* sax, std::size_t max_depth = kMaxReaderDepth) {
  if (body.substr(0, 3) == "\xEF\xBB\xBF") body.remove_prefix(3);
  detail::SaxAdapter<Sax> adapter(sax, max_depth);
  rapidjson::Reader reader;
  if (!detail::NeedsRepair(body)) {
    rapidjson::MemoryStream in(body.data(), body.size());
    const rapidjson::ParseResult result = reader.Parse<detail::kReaderFlags>(in, adapter);
    return detail::FinishParse(result, adapter, sax);
  }
  detail::RepairedInput input(body);
  detail::RepairedStream in(input);
  const rapidjson::ParseResult result = reader.Parse<detail::kReaderFlags>(in, adapter);
  return detail::FinishParse(result, adapter, sax);
}

// SaxParseRepaired as a decoding: a failure is a parse error with the
// decoder's own text (its Error()), or a general one when it has none, and
// what the decoder throws becomes one too.
template <typename Sax>
utils::Status DecodeJson(std::string_view body, Sax* sax,
                         std::size_t max_depth = kMaxReaderDepth) {
  try {
    if (!SaxParseRepaired(body, sax, max_depth)) {
      const std::string& why = sax->Error();
      return utils::Error(why.empty() ? "json: cannot decode the document" : why,
                          utils::ErrorKind::kParse);
    }
  } catch (const std::exception& e) {
    return utils::Error(std::string("json: ") + e.what(), utils::ErrorKind::kParse);
  }
  return {};
}

}  // namespace metrics
