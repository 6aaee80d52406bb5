#pragma once
// Files served as they are: the pages, their scripts, styles and images, uploads.
#include <string>
#include <string_view>

#include "web/context.h"
#include "web/security_headers.h"

namespace web {

// Serves dir/rel for GET and HEAD. A path that would leave dir, a directory or a
// missing file is answered 404. Files in the subfolder `downloads` of dir
// (when named) carry nosniff and a sandbox, and all but pictures are served as
// attachments. Files in app/assets/ (the pages' build names them by their
// content) may be kept by any cache for a year without asking again. A file
// with a gzip copy beside it (rel + ".gz", as the pages'
// build leaves them) is answered with that copy to a client that takes gzip.
// With `all_downloads`, every file of dir is one of those.
void ServeStatic(Context& ctx, const std::string& dir, const std::string& rel,
                 const std::string& downloads = "", bool all_downloads = false);
// Where the pages' build leaves the pages (HTML), set once at start-up.
void SetPagesDir(std::string dir);
// Answers the built page `name` (talk.html) under the pages' policy for
// `framing`. A browser keeps it but asks again each time (no-cache, with an
// ETag of its content), and a copy it holds is confirmed with 304. A page
// that cannot be read is answered 500.
void ServePage(Context& ctx, const std::string& name, Framing framing);
// Whether an Accept-Encoding value admits gzip (named or "*", with a q above 0).
bool AcceptsGzip(std::string_view accept_encoding);
// The content type for a file name, by its extension.
std::string ContentTypeFor(const std::string& filename);
// Reads a whole file; false when it cannot be read.
bool ReadFile(const std::string& path, std::string& out);

}  // namespace web
