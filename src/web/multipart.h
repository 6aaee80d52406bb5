#pragma once
// multipart/form-data read piece by piece as a body arrives: plain fields go
// to a form, files to memory or, given a folder, to temporary files there as
// their bytes come, so that an upload never has to sit in memory whole.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "web/context.h"

namespace web {

// The value of a parameter (name="x") of a header value such as Content-Type
// or Content-Disposition; *found (when given) tells an absent parameter from
// an empty one.
std::string HeaderParam(std::string_view header, std::string_view name, bool* found = nullptr);

struct MultipartLimits {
  // The plain fields together: their names and values, and a little for
  // each field, so that a flood of empty fields counts too.
  size_t field_bytes = SIZE_MAX;
  size_t files = SIZE_MAX;  // file parts
};

class MultipartReader {
 public:
  // Files are kept in memory, or written to temporary files in spool_dir
  // (web::PartFile) when it is given.
  explicit MultipartReader(std::string_view boundary, std::string spool_dir = "",
                           MultipartLimits limits = {});

  // The next piece of the body, as it came. After a fault (Error) the rest
  // is ignored.
  void Feed(std::string_view piece);
  // The body ended. A part that the end cut off is dropped; the complete ones
  // before it stay.
  void Finish();
  // Why the body could not be read ("" when it could).
  const std::string& Error() const { return error_; }

  utils::Form TakeForm() { return std::move(form_); }
  std::map<std::string, std::vector<UploadedFile>> TakeFiles() { return std::move(files_); }

 private:
  enum class State { kStart, kPreamble, kAfterDelimiter, kHeaders, kData, kDone };
  enum class Part { kSkip, kField, kFile };

  // Reads what it can of `in`; returns how much it used. What is left waits
  // for the next piece: never more than a part's header or a delimiter.
  size_t Process(std::string_view in);
  void BeginPart(std::string_view head);
  void PartData(std::string_view data);
  void EndPart();
  void Fail(std::string why);

  const std::string delimiter_;  // CRLF "--" boundary
  const std::string spool_dir_;
  const MultipartLimits limits_;
  State state_ = State::kStart;
  std::string pending_;

  Part part_ = Part::kSkip;
  std::string name_;
  std::string value_;
  UploadedFile file_;
  std::unique_ptr<web::PartFile> part_file_;
  size_t field_bytes_ = 0;
  size_t file_count_ = 0;

  utils::Form form_;
  std::map<std::string, std::vector<UploadedFile>> files_;
  std::string error_;
};

}  // namespace web
