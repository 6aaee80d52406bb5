/*
 * Sets up libcurl once per process, hands out easy handles with NOSIGNAL set, and grows header
 * lists without their unique_ptr losing ownership.
 */
#include "clients/http/curl.h"

#include <mutex>

namespace clients {

void CurlGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

CurlEasy NewCurlEasy() {
  CurlGlobalInit();
  CurlEasy h(curl_easy_init());
  if (h) curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
  return h;
}

bool CurlAppend(CurlSlist& list, const char* line) {
  curl_slist* grown = curl_slist_append(list.get(), line);
  if (!grown) return false;
  (void)list.release();  // the grown list owns the old nodes now
  // On a non-empty list, grown is the same head pointer, so releasing first keeps reset from
  // freeing the nodes it still needs.
  list.reset(grown);
  return true;
}

}  // namespace clients
