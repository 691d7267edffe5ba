/*
 * Counts the holders of libcurl's global state under one mutex and gives handles and header lists
 * owners that free them. CurlEasy and CurlMulti declare their CurlGlobal before the handle, so
 * initialisation comes before the handle is made and cleanup after it is freed.
 */
#include "platform/aws/curl_handle.h"

#include <curl/curl.h>

#include <mutex>
#include <new>
#include <stdexcept>

namespace {

std::mutex global_mutex;
long global_holders = 0;

void acquire() {
  std::lock_guard lock(global_mutex);
  // A failed initialisation throws before the count rises, so the next holder tries again.
  if (global_holders == 0 && curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
    throw std::runtime_error("libcurl could not be initialised");
  ++global_holders;
}

}  // namespace

CurlGlobal::CurlGlobal() { acquire(); }

CurlGlobal::CurlGlobal(const CurlGlobal&) { acquire(); }

CurlGlobal::~CurlGlobal() {
  std::lock_guard lock(global_mutex);
  if (--global_holders == 0) curl_global_cleanup();
}

long CurlGlobal::holders() {
  std::lock_guard lock(global_mutex);
  return global_holders;
}

CurlEasy::CurlEasy() : handle_(curl_easy_init()) {
  if (!handle_) throw std::runtime_error("curl_easy_init failed");
}

void CurlEasy::Deleter::operator()(CURL* handle) const { curl_easy_cleanup(handle); }

CurlMulti::CurlMulti() : handle_(curl_multi_init()) {
  if (!handle_) throw std::runtime_error("curl_multi_init failed");
}

void CurlMulti::Deleter::operator()(CURLM* handle) const { curl_multi_cleanup(handle); }

void CurlHeaderList::append(const std::string& line) {
  curl_slist* grown = curl_slist_append(list_.get(), line.c_str());
  if (!grown) throw std::bad_alloc();
  (void)list_.release();
  // For a non-empty list grown is the old head, so without the release above reset would free the
  // list just extended.
  list_.reset(grown);
}

void CurlHeaderList::Deleter::operator()(curl_slist* list) const { curl_slist_free_all(list); }
