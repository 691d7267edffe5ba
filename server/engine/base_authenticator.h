/*
 * Defines the interface for logging in with a set of credentials: login only starts the attempt,
 * and the caller polls get_state until it leaves LOGGING_IN.
 */
#pragma once
// Login back ends and their credentials.

#include <cstdint>
#include <string>

namespace YAML { class Node; }

// The values are fixed because get_state passes them on as a plain int32_t.
enum LoginState : int32_t {
  LOGGED_OUT = 0,
  LOGGING_IN = 1,
  LOGIN_FAILED = 2,
  LOGGED_IN = 3,
};

class BaseCredentials {
 public:
  virtual ~BaseCredentials() = default;
  virtual std::string get_username() const = 0;
  virtual std::string get_password() const = 0;
};

class AnonAwsCredentials : public BaseCredentials {
 public:
  explicit AnonAwsCredentials(std::string username = "anonymous") : username(std::move(username)) {}
  std::string get_username() const override { return username; }
  std::string get_password() const override { return ""; }

  std::string username;
};

class BaseAuthenticator {
 public:
  explicit BaseAuthenticator(std::string name) : name(std::move(name)) {}
  // Virtual, so deleting through a base pointer also runs the derived destructor, which may have a
  // thread to join.
  virtual ~BaseAuthenticator() = default;
  // Starts a login and returns; get_state tells the outcome.
  virtual void login(const BaseCredentials& credentials, const YAML::Node& config) = 0;
  virtual void logout() = 0;
  virtual int32_t get_state() = 0;  // a LoginState

  const std::string& get_name() const { return name; }

 protected:
  std::string name;
};
