#pragma once

// Lists of records picked out of a JSON document by where they sit, for
// documents of which only a few lists matter (a summary's incidents, an
// API's maintenances). Everything else in the document is skipped without
// being kept, so a large document costs one pass and little memory.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"

namespace metrics {

// One record: its scalar members by their path inside the record, keys
// joined with '.' and array steps left out ("name", "messages.state"). Of
// a path met several times (one member of each item of a list), the last
// value stays. Numbers and booleans are kept as their JSON text; null as
// nothing.
using Record = std::map<std::string, std::string>;

struct RecordList {
  // Where the list is: the keys from the top of the document
  // ({"result", "maintenance", "active"}).
  std::vector<std::string> path;
  // Takes each record in document order; without it the list keeps up to
  // `max_kept` of them in `records`.
  std::function<void(Record&&)> on_record;
  std::vector<Record> records;
  // Every record in the list, kept or not.
  std::size_t count = 0;
  // Whether the document had the list at all.
  bool found = false;
};

// Texts longer than this are cut (at a character boundary) as they are kept.
inline constexpr std::size_t kMaxRecordTextBytes = 1024;

// Fills `lists` (whose paths are set) from `body`. Invalid UTF-8 and lone
// surrogate escapes in texts become U+FFFD. Malformed JSON fails the decode
// (ErrorKind::kParse); a list that is not an array, or items that are not
// objects, are skipped.
utils::Status DecodeRecordLists(std::string_view body, std::vector<RecordList>& lists,
                                std::size_t max_kept);

// The decoder behind DecodeRecordLists, for a pass over a document that
// other decoders of it share (see SaxParseRepaired). The lists are not
// cleared here.
class RecordsDecoder {
 public:
  RecordsDecoder(std::vector<RecordList>& lists, std::size_t max_kept);

  bool null() { return Scalar(std::string_view()); }
  bool boolean(bool v) { return Scalar(v ? "true" : "false"); }
  bool number_integer(std::int64_t v) { return Scalar(std::to_string(v)); }
  bool number_unsigned(std::uint64_t v) { return Scalar(std::to_string(v)); }
  bool number_float(double, const std::string& text) { return Scalar(text); }
  bool string(std::string& v) { return Scalar(v); }
  bool start_object(std::size_t);
  bool end_object();
  bool start_array(std::size_t);
  bool end_array();
  bool key(std::string& k) { return key_view(k); }
  bool key_view(std::string_view k);
  bool parse_error(std::size_t, const std::string& what);

  const std::string& Error() const { return error_; }

 private:
  void Push(std::string_view step);
  // The path is `want` followed by `more` steps.
  bool IsPath(const std::vector<std::string>& want, std::size_t more = 0) const;
  bool Scalar(std::string_view text);

  std::vector<RecordList>& lists_;
  const std::size_t max_kept_;
  // The path of the current value: a key for each object member, "[]" for
  // each array item; the first depth_ steps are in use.
  std::vector<std::string> path_;
  std::size_t depth_ = 0;
  RecordList* current_ = nullptr;
  std::size_t record_depth_ = 0;
  Record record_;
  std::string error_;
};

}  // namespace metrics
