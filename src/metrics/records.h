#pragma once

// Lists of records picked out of a JSON document by where they sit, for
// documents of which only a few lists matter (a summary's incidents, an
// API's maintenances). Everything else in the document is skipped without
// being kept, so a large document costs one pass and little memory.

#include <cstddef>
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

}  // namespace metrics
