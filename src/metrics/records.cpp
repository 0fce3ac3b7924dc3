/*
 * Picks records out of a JSON document in one SAX pass while tracking where each value sits as a
 * stack of steps: a key for each object member and "[]" for each array item. When an object begins
 * as an item of an array whose path matches a wanted list, it becomes the current record. Every
 * scalar beneath it is stored under its dotted path until that object closes, at which point the
 * record is counted and either handed to on_record or kept, up to max_kept. DecodeRecordLists
 * resets the lists and runs the pass.
 */
#include "metrics/records.h"


#include "metrics/json.h"
#include "utils/utf8.h"

namespace metrics {

RecordsDecoder::RecordsDecoder(std::vector<RecordList>& lists, std::size_t max_kept)
    : lists_(lists), max_kept_(max_kept) {}

bool RecordsDecoder::start_object(std::size_t) {
  // Only when no record is open, so objects nested inside a record never start one of their own;
  // the check runs before Push, so depth_ still ends at the enclosing array-item step.
  if (current_ == nullptr && depth_ > 0 && path_[depth_ - 1] == "[]") {
    // An item of a wanted list begins a record.
    for (auto& list : lists_) {
      // For path {"incidents"} the item object of {"incidents":[{...}]} is met at depth 2 with
      // steps ["incidents","[]"], which matches want plus one step.
      if (IsPath(list.path, /*more=*/1)) {
        current_ = &list;
        record_depth_ = depth_;
        record_.clear();
        break;
      }
    }
  }
  Push("");  // the member key, set by key()
  return true;
}

bool RecordsDecoder::end_object() {
  --depth_;
  // After the decrement, depth_ equals record_depth_ only for the record's own closing brace;
  // inner objects close deeper.
  if (current_ != nullptr && depth_ == record_depth_) {
    ++current_->count;
    if (current_->on_record) {
      // on_record receives every record regardless of max_kept, while count includes every record,
      // kept or not.
      current_->on_record(std::move(record_));
    } else if (current_->records.size() < max_kept_) {
      current_->records.push_back(std::move(record_));
    }
    record_.clear();
    current_ = nullptr;
  }
  return true;
}

bool RecordsDecoder::start_array(std::size_t) {
  if (current_ == nullptr) {
    for (auto& list : lists_) {
      // found is set when the array at exactly this path begins, even an empty one, but never from
      // inside an open record.
      if (IsPath(list.path)) list.found = true;
    }
  }
  Push("[]");
  return true;
}

bool RecordsDecoder::end_array() {
  --depth_;
  return true;
}

bool RecordsDecoder::key_view(std::string_view k) {
  // A key arrives after its object pushed an empty step, so it fills that slot, and each later
  // member overwrites it.
  path_[depth_ - 1].assign(k);
  return true;
}

bool RecordsDecoder::parse_error(std::size_t, const std::string& what) {
  error_ = "json: " + what;
  return false;
}

void RecordsDecoder::Push(std::string_view step) {
  // Steps are kept when the path shrinks, so that their buffers are reused.
  if (depth_ == path_.size()) path_.emplace_back();
  path_[depth_++].assign(step);
}

bool RecordsDecoder::IsPath(const std::vector<std::string>& want, std::size_t more) const {
  // Depth must match exactly, so the same keys nested deeper do not match.
  if (depth_ != want.size() + more) return false;
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (path_[i] != want[i]) return false;
  }
  return true;
}

bool RecordsDecoder::Scalar(std::string_view text) {
  if (current_ == nullptr) return true;
  std::string field;
  for (std::size_t i = record_depth_; i < depth_; ++i) {
    // Array steps are dropped, so ["messages","[]","state"] yields "messages.state"; map
    // assignment then lets the last item's value win.
    if (path_[i] == "[]") continue;
    if (!field.empty()) field += '.';
    field += path_[i];
  }
  if (field.empty()) return true;
  // The substr bounds the text handed to CutUtf8 to a few bytes past the limit, whatever the
  // string's length.
  record_[field] =
      std::string(utils::CutUtf8(text.substr(0, kMaxRecordTextBytes + 4), kMaxRecordTextBytes));
  return true;
}

utils::Status DecodeRecordLists(std::string_view body, std::vector<RecordList>& lists,
                                std::size_t max_kept) {
  // Reset so a reused vector reflects only this body.
  for (auto& list : lists) {
    list.records.clear();
    list.count = 0;
    list.found = false;
  }
  RecordsDecoder sax(lists, max_kept);
  return DecodeJson(body, &sax, kMaxJsonDepth);
}

}  // namespace metrics
