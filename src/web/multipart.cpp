/*
 * Reads a multipart/form-data body as it arrives, piece by piece. Feed hands each piece to
 * Process, a state machine that runs from an optional preamble through, for each part, the
 * delimiter, the header lines and the data, and ends at the closing delimiter. BeginPart decides
 * whether a part is skipped, kept as a plain field or kept as a file. PartData routes the part's
 * bytes into value_, into memory or into a spool file, and EndPart moves the finished part into
 * form_ or files_. Fail keeps the first error and drops the current part, after which every piece
 * is ignored.
 */
#include "web/multipart.h"

#include <algorithm>

#include "utils/common.h"

namespace web {
namespace {

// A part's header lines together; a longer one is no form a browser sends.
constexpr size_t kPartHeaderLimit = 8 * 1024;
// What a plain field costs besides its name and value.
constexpr size_t kFieldCost = 64;

}  // namespace

// The search starts after the first ';', so the header's leading value is never taken for a
// parameter. Names compare after lowering, so `name` must be given in lower case. Example: in
// form-data; name="a\"b"; filename=x.txt, "name" gives a"b (the backslash keeps the quote) and
// "filename" gives x.txt.
std::string HeaderParam(std::string_view header, std::string_view name, bool* found) {
  if (found) *found = false;
  size_t pos = 0;
  while ((pos = header.find(';', pos)) != std::string_view::npos) {
    ++pos;
    while (pos < header.size() && header[pos] == ' ') ++pos;
    size_t eq = header.find('=', pos);
    if (eq == std::string_view::npos) return "";
    if (utils::Lower(utils::Trim(header.substr(pos, eq - pos))) == name) {
      if (found) *found = true;
      std::string_view v = header.substr(eq + 1);
      if (!v.empty() && v.front() == '"') {
        std::string out;
        for (size_t i = 1; i < v.size() && v[i] != '"'; ++i) {
          if (v[i] == '\\' && i + 1 < v.size()) ++i;
          out.push_back(v[i]);
        }
        return out;
      }
      // An unquoted value runs to the next ';', with its surrounding spaces trimmed.
      return utils::Trim(v.substr(0, v.find(';')));
    }
  }
  return "";
}

// The line end before each boundary belongs to the delimiter and not to the data before it.
// Example: boundary xyz gives the 7 bytes "\r\n--xyz".
MultipartReader::MultipartReader(std::string_view boundary, std::string spool_dir,
                                 MultipartLimits limits)
    : delimiter_("\r\n--" + std::string(boundary)),
      spool_dir_(std::move(spool_dir)),
      limits_(limits) {}

void MultipartReader::Feed(std::string_view piece) {
  if (!error_.empty() || state_ == State::kDone) return;
  // A piece is read where it lies; only what it leaves over is copied.
  if (pending_.empty()) {
    // Process never reports more than it was given, so only the unread tail (part of a delimiter
    // or a header) is copied.
    const size_t used = Process(piece);
    pending_.assign(piece.substr(std::min(used, piece.size())));
    return;
  }
  pending_.append(piece);
  // Joined to the leftover, a delimiter split across two pieces is found whole, and the used bytes
  // leave from the front.
  const size_t used = Process(pending_);
  pending_.erase(0, used);
}

void MultipartReader::Finish() {
  // A part without its closing delimiter may be cut short: it is not taken.
  part_ = Part::kSkip;
  // Only EndPart puts a file into files_, so dropping the handle here leaves the cut part out.
  part_file_.reset();
  value_.clear();
  pending_.clear();
}

// Each case either moves pos on and changes state (break), or returns how far it got, and
// in[that..] waits for the next call. After an error, the whole input counts as used, so nothing
// is kept.
size_t MultipartReader::Process(std::string_view in) {
  const std::string_view delim = delimiter_;
  size_t pos = 0;
  for (;;) {
    if (!error_.empty()) return in.size();
    switch (state_) {
      case State::kStart: {
        // The first delimiter may open the body, without the line end before it.
        const std::string_view opening = delim.substr(2);
        const std::string_view head = in.substr(pos, opening.size());
        // Example: with opening "--xyz" and input "--x", the result is 0, and the three bytes wait
        // to be matched again.
        if (head.size() < opening.size() && opening.starts_with(head)) return pos;
        if (head == opening) {
          pos += opening.size();
          state_ = State::kAfterDelimiter;
        } else {
          state_ = State::kPreamble;
        }
        break;
      }
      case State::kPreamble: {
        const size_t at = in.find(delim, pos);
        if (at == std::string_view::npos)
          return std::max(pos, in.size() - std::min(in.size(), delim.size() - 1));
        pos = at + delim.size();
        state_ = State::kAfterDelimiter;
        break;
      }
      case State::kAfterDelimiter: {
        while (pos < in.size() && (in[pos] == ' ' || in[pos] == '\t')) ++pos;
        // Two bytes are needed to tell "--" (end of body) from a line end.
        if (in.size() - pos < 2) return pos;
        const std::string_view next = in.substr(pos, 2);
        if (next == "--") {
          state_ = State::kDone;
          // What follows the closing delimiter is consumed and ignored.
          return in.size();
        }
        if (next == "\r\n") pos += 2;
        state_ = State::kHeaders;
        break;
      }
      case State::kHeaders: {
        // A line end right away means a part with no header lines: BeginPart gets an empty head
        // and skips the part, since it has no name.
        if (in.size() - pos < 2) return pos;
        size_t end = 0, body = 0;
        if (in.substr(pos, 2) == "\r\n") {
          end = pos;  // a part without header lines
          body = pos + 2;
        } else {
          end = in.find("\r\n\r\n", pos);
          if (end == std::string_view::npos) {
            // Buffering more than the limit without finding the header end fails, so pending_
            // cannot keep growing.
            if (in.size() - pos > kPartHeaderLimit) Fail("上传内容格式不正确");
            return pos;
          }
          body = end + 4;
        }
        if (end - pos > kPartHeaderLimit) {
          Fail("上传内容格式不正确");
          break;
        }
        BeginPart(in.substr(pos, end - pos));
        pos = body;
        state_ = State::kData;
        break;
      }
      case State::kData: {
        const size_t at = in.find(delim, pos);
        if (at == std::string_view::npos) {
          // The end may hold the beginning of a delimiter: it waits for the next piece.
          const size_t keep = std::min(in.size() - pos, delim.size() - 1);
          PartData(in.substr(pos, in.size() - keep - pos));
          return in.size() - keep;
        }
        PartData(in.substr(pos, at - pos));
        EndPart();
        pos = at + delim.size();
        state_ = State::kAfterDelimiter;
        break;
      }
      case State::kDone:
        return in.size();
    }
  }
}

// Only the Content-Disposition and Content-Type lines are kept, and a later duplicate replaces an
// earlier one. Header names match case-insensitively, and lines without a colon are ignored.
void MultipartReader::BeginPart(std::string_view head) {
  std::string disposition, type;
  size_t line_start = 0;
  // Using `<=` reads the last line, which has no line end after it.
  while (line_start <= head.size()) {
    const size_t line_end = head.find("\r\n", line_start);
    const std::string_view line =
        head.substr(line_start, line_end == std::string_view::npos ? std::string_view::npos
                                                                   : line_end - line_start);
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      const std::string name = utils::Lower(utils::Trim(line.substr(0, colon)));
      std::string value = utils::Trim(line.substr(colon + 1));
      if (name == "content-disposition")
        disposition = std::move(value);
      else if (name == "content-type")
        type = std::move(value);
    }
    if (line_end == std::string_view::npos) break;
    line_start = line_end + 2;
  }
  part_ = Part::kSkip;
  name_ = HeaderParam(disposition, "name");
  // A part without a name is still read through, but its bytes are dropped.
  if (name_.empty()) return;
  // A field named "filename" is a plain field: only the parameter makes a file.
  bool is_file = false;
  // `is_file` tells filename="" (still a file) apart from no filename parameter at all.
  std::string filename = HeaderParam(disposition, "filename", &is_file);
  if (!is_file) {
    part_ = Part::kField;
    value_.clear();
    // The fixed cost is charged up front, so a field "a" adds 65 bytes even with an empty value.
    field_bytes_ += kFieldCost + name_.size();
    if (field_bytes_ > limits_.field_bytes) Fail("表单内容过长");
    return;
  }
  // The count rises before the check: with a limit of 2, the third file part fails.
  if (++file_count_ > limits_.files) return Fail("上传文件过多");
  file_ = UploadedFile{std::move(filename), std::move(type), 0, "", nullptr};
  if (!spool_dir_.empty()) {
    utils::Error err;
    part_file_ = web::PartFile::Create(spool_dir_, err);
    if (!part_file_) return Fail(err.value_or("upload"));
  }
  part_ = Part::kFile;
}

void MultipartReader::PartData(std::string_view data) {
  if (data.empty()) return;
  switch (part_) {
    case Part::kSkip:
      return;
    case Part::kField:
      field_bytes_ += data.size();
      // The check comes before the append, so value_ never holds more than the bound allows.
      if (field_bytes_ > limits_.field_bytes) return Fail("表单内容过长");
      value_.append(data);
      return;
    case Part::kFile:
      // The size counts every byte, whether it is held in memory or written to the spool file.
      file_.size += data.size();
      if (!part_file_) {
        file_.data.append(data);
      } else if (auto err = part_file_->Append(data)) {
        Fail(*err);
      }
      return;
  }
}

void MultipartReader::EndPart() {
  if (part_ == Part::kField) {
    // Repeated names append in the order the parts came.
    form_[name_].push_back(std::move(value_));
  } else if (part_ == Part::kFile) {
    // The spool file handle moves into the record, so it now lives with files_.
    file_.spooled = std::move(part_file_);
    files_[name_].push_back(std::move(file_));
  }
  part_ = Part::kSkip;
  value_.clear();
}

void MultipartReader::Fail(std::string why) {
  // Only the first error is kept, and clearing the part stops any further bytes from being stored.
  if (error_.empty()) error_ = std::move(why);
  part_ = Part::kSkip;
  part_file_.reset();
  value_.clear();
}

}  // namespace web
