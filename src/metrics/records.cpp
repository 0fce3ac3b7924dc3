#include "metrics/records.h"

#include <exception>

#include "metrics/json.h"
#include "utils/utf8.h"

namespace metrics {
namespace {

using Json = nlohmann::json;

// The path of the current value is `path_`: a key for each object member,
// "[]" for each array item.
class RecordsSax {
 public:
  RecordsSax(std::vector<RecordList>& lists, std::size_t max_kept)
      : lists_(lists), max_kept_(max_kept) {}

  bool null() { return Scalar(nullptr); }
  bool boolean(bool v) { return Scalar(v ? "true" : "false"); }
  bool number_integer(Json::number_integer_t v) { return Scalar(std::to_string(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return Scalar(std::to_string(v)); }
  bool number_float(Json::number_float_t, const Json::string_t& text) { return Scalar(text); }
  bool string(Json::string_t& v) { return Scalar(v); }
  bool binary(Json::binary_t&) { return Scalar(nullptr); }

  bool start_object(std::size_t) {
    if (current_ == nullptr && !path_.empty() && path_.back() == "[]") {
      // An item of a wanted list begins a record.
      for (auto& list : lists_) {
        if (IsListPath(list.path)) {
          current_ = &list;
          record_depth_ = path_.size();
          record_.clear();
          break;
        }
      }
    }
    path_.emplace_back();  // the member key, set by key()
    return true;
  }
  bool end_object() {
    path_.pop_back();
    if (current_ != nullptr && path_.size() == record_depth_) {
      ++current_->count;
      if (current_->on_record) {
        current_->on_record(std::move(record_));
      } else if (current_->records.size() < max_kept_) {
        current_->records.push_back(std::move(record_));
      }
      record_.clear();
      current_ = nullptr;
    }
    return true;
  }
  bool start_array(std::size_t) {
    if (current_ == nullptr) {
      for (auto& list : lists_) {
        if (IsPath(list.path)) list.found = true;
      }
    }
    path_.emplace_back("[]");
    return true;
  }
  bool end_array() {
    path_.pop_back();
    return true;
  }
  bool key(Json::string_t& k) {
    path_.back() = k;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = std::string("json: ") + e.what();
    return false;
  }

  const std::string& Error() const { return error_; }

 private:
  // The path is `want` followed by one array step.
  bool IsListPath(const std::vector<std::string>& want) const {
    if (path_.size() != want.size() + 1) return false;
    for (std::size_t i = 0; i < want.size(); ++i) {
      if (path_[i] != want[i]) return false;
    }
    return true;
  }
  bool IsPath(const std::vector<std::string>& want) const {
    if (path_.size() != want.size()) return false;
    for (std::size_t i = 0; i < want.size(); ++i) {
      if (path_[i] != want[i]) return false;
    }
    return true;
  }

  bool Scalar(std::string_view text) {
    if (current_ == nullptr) return true;
    std::string field;
    for (std::size_t i = record_depth_; i < path_.size(); ++i) {
      if (path_[i] == "[]") continue;
      if (!field.empty()) field += '.';
      field += path_[i];
    }
    if (field.empty()) return true;
    record_[field] = std::string(utils::CutUtf8(text.substr(0, kMaxRecordTextBytes + 4),
                                                kMaxRecordTextBytes));
    return true;
  }
  bool Scalar(std::nullptr_t) {
    if (current_ == nullptr) return true;
    return Scalar(std::string_view());
  }

  std::vector<RecordList>& lists_;
  const std::size_t max_kept_;
  std::vector<std::string> path_;
  RecordList* current_ = nullptr;
  std::size_t record_depth_ = 0;
  Record record_;
  std::string error_;
};

}  // namespace

utils::Status DecodeRecordLists(std::string_view body, std::vector<RecordList>& lists,
                                std::size_t max_kept) {
  for (auto& list : lists) {
    list.records.clear();
    list.count = 0;
    list.found = false;
  }
  if (auto status = RefuseDeepNesting(body); !status.Ok()) return status.Error();
  RecordsSax sax(lists, max_kept);
  try {
    if (!SaxParseRepaired(body, &sax)) {
      return utils::Error(sax.Error().empty() ? "json: cannot decode the document" : sax.Error(),
                          utils::ErrorKind::kParse);
    }
  } catch (const std::exception& e) {
    return utils::Error(std::string("json: ") + e.what(), utils::ErrorKind::kParse);
  }
  return {};
}

}  // namespace metrics
