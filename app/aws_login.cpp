/*
 * Draws the login form and, on "Next", turns its settings into an anonymous authenticator and
 * starts its login. The form's values are statics that the widgets edit in place, so a dialog
 * created later shows what was last chosen. Control leaves the form in one of two ways: a stored
 * authenticator, or the cancelled flag together with a closed popup.
 */
#include "app/aws_login.h"

#include "app/imgui_utils.h"
#include "common/loggers.h"
#include "server/engine/alpha_sink.h"
#include "server/engine/anon_aws_authenticator.h"
#include "server/engine/base_authenticator.h"

#include <imgui.h>
#include <spdlog/spdlog.h>
#include <yaml-cpp/yaml.h>

char AwsLogin::name[256] = "Skyvane Public";
int AwsLogin::login_method = 0;
bool AwsLogin::alpha_logs = false;
bool AwsLogin::check_data_hashes = true;

AwsLogin::AwsLogin() { logger = named_logger("AwsLogin"); }

void AwsLogin::render() {
  ImGui::TextUnformatted("Step 2: Details");
  ImGui::Separator();

  ImGui::BeginDisabled();
  ImGui::InputText("Name", name, sizeof(name));
  ImGui::EndDisabled();

  ImGui::TextUnformatted("Select Login Method");
  if (ImGui::BeginCombo("##login_method", "Anonymous")) {
    const bool selected = login_method == 0;
    if (ImGui::Selectable("Anonymous", selected)) login_method = 0;
    if (selected) ImGui::SetItemDefaultFocus();
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("No credentials required, but limited functionality");
    ImGui::EndCombo();
  }

  ImGui::Checkbox("Enable alpha logs", &alpha_logs);
  ImGui::SameLine();
  imgui_utils::help_marker("Sends error and critical logs to the server for maintainers. Required for alpha testing.");

  ImGui::BeginDisabled();
  ImGui::Checkbox("Check Data Hashes", &check_data_hashes);
  ImGui::EndDisabled();
  ImGui::SameLine();
  imgui_utils::help_marker(
      "If checked, this application will validate the hashes of all data/files before using them. This "
      "includes the .sdc, .sdm, .iqm, .sds and .iqs files.");

  if (ImGui::Button("Next")) next();
  ImGui::SameLine();
  if (ImGui::Button("Cancel")) {
    cancelled = true;
    ImGui::CloseCurrentPopup();
  }
}

void AwsLogin::next() {
  logger->debug("Next");
  AnonAwsCredentials credentials("anonymous");
  // Held by its concrete type for the calls below, while the member shares ownership through the
  // base class. Alpha logging is attached before the login starts, so that it is in place for
  // whatever the login logs.
  auto anon = std::make_shared<AnonAwsAuthenticator>(std::string(name));
  authenticator = anon;
  if (alpha_logs) enable_alpha_logging(anon);
  // Waits for the cloud SDK's start-up, then returns with the login under way.
  anon->login(credentials, YAML::Node());
}
