#pragma once
// The login dialog: the body of the main window's modal "Login" while no
// login has been started. "Next" creates the authenticator and starts its
// login; the popup then follows the authenticator's state.

#include <memory>

namespace spdlog { class logger; }
class BaseAuthenticator;

class BaseLogin {
 public:
  virtual ~BaseLogin() = default;
  // Draws the dialog inside the open popup; GUI thread, every frame.
  virtual void render() = 0;

  bool cancelled = false;
  std::shared_ptr<BaseAuthenticator> authenticator;  // empty until "Next"
  std::shared_ptr<spdlog::logger> logger;
};

// Anonymous cloud access, the only login method.
class AwsLogin : public BaseLogin {
 public:
  AwsLogin();
  void render() override;

  // The dialog's settings, shared by every AwsLogin of the process.
  static char name[256];          // shown, not editable
  static int login_method;        // 0: Anonymous
  static bool alpha_logs;         // off until the user opts in: the logs carry local paths
  static bool check_data_hashes;  // shown, not editable

 private:
  void next();
};
