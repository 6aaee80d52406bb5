#pragma once
// What the mail and HTTP helpers share about libcurl: the one-time global set-up
// and owning handles, so no early return can leak an easy handle or a list.
#include <curl/curl.h>

#include <memory>

namespace clients {

// curl_global_init exactly once per process, whichever thread gets here first.
void CurlGlobalInit();

struct CurlEasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct CurlSlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistDeleter>;

// A fresh easy handle (after the global set-up) with the options every call
// wants: no signals, since the helpers run on many threads at once.
CurlEasy NewCurlEasy();

// Appends one line to the list; false when libcurl is out of memory.
bool CurlAppend(CurlSlist& list, const char* line);

}  // namespace clients
