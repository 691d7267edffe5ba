#pragma once
// Owners of libcurl's global state and of its handles. Every cloud client and
// download holds a CurlGlobal, so curl_global_init runs once for the first
// holder and curl_global_cleanup once after the last one, from any thread.

#include <memory>
#include <string>

typedef void CURL;
typedef void CURLM;
struct curl_slist;

class CurlGlobal {
 public:
  CurlGlobal();  // throws std::runtime_error when libcurl cannot initialise
  ~CurlGlobal();
  CurlGlobal(const CurlGlobal&);
  CurlGlobal& operator=(const CurlGlobal&) = default;

  static long holders();  // current reference count, for tests
};

class CurlEasy {
 public:
  CurlEasy();  // throws std::runtime_error when no handle can be made
  CurlEasy(CurlEasy&&) noexcept = default;
  CurlEasy& operator=(CurlEasy&&) noexcept = default;
  CurlEasy(const CurlEasy&) = delete;
  CurlEasy& operator=(const CurlEasy&) = delete;

  CURL* get() const { return handle_.get(); }

 private:
  struct Deleter { void operator()(CURL* handle) const; };
  CurlGlobal global_;
  std::unique_ptr<CURL, Deleter> handle_;
};

class CurlMulti {
 public:
  CurlMulti();
  CurlMulti(CurlMulti&&) noexcept = default;
  CurlMulti& operator=(CurlMulti&&) noexcept = default;
  CurlMulti(const CurlMulti&) = delete;
  CurlMulti& operator=(const CurlMulti&) = delete;

  CURLM* get() const { return handle_.get(); }

 private:
  struct Deleter { void operator()(CURLM* handle) const; };
  CurlGlobal global_;
  std::unique_ptr<CURLM, Deleter> handle_;
};

// A header list; append() copies the text.
class CurlHeaderList {
 public:
  CurlHeaderList() = default;
  CurlHeaderList(CurlHeaderList&&) noexcept = default;
  CurlHeaderList& operator=(CurlHeaderList&&) noexcept = default;
  CurlHeaderList(const CurlHeaderList&) = delete;
  CurlHeaderList& operator=(const CurlHeaderList&) = delete;

  void append(const std::string& line);  // throws std::bad_alloc when libcurl cannot copy it
  curl_slist* get() const { return list_.get(); }

 private:
  struct Deleter { void operator()(curl_slist* list) const; };
  std::unique_ptr<curl_slist, Deleter> list_;
};
