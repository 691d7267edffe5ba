/*
 * Turns the engine's progress into a list of styled text lines, draws them with Dear ImGui, and
 * draws the option widgets and start button for the next job. The status path has two steps:
 * job_status_lines copies what it needs under short locks and formats it, then draw_job_status
 * picks a drawing call by line style and adds the abort dialog. On the control side, widgets write
 * straight into the JobParams of the context, and a press of the start button passes through
 * several checks before the engine is asked. Texts that must outlast a frame live in
 * JobStatusTexts and JobControlsState, which the caller passes in again on each call.
 */
#include "app/job_panel_view.h"

#include "app/imgui_utils.h"
#include "common/loggers.h"
#include "platform/markdown/markdown.h"
#include "server/engine/download_link.h"
#include "server/engine/engine.h"

#include <fmt/format.h>
#include <imgui.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

ImVec4 to_imvec(const Rgba& c) { return ImVec4(c.r, c.g, c.b, c.a); }

std::shared_ptr<spdlog::logger> panel_logger() { return named_logger("SkyCentral"); }

// Compares the numeric values of the enumerators, so JobStage must keep its members in the order
// the job runs through them. A stage counts as reached when it is the current one or an earlier
// one.
bool stage_reached(JobStage current, JobStage stage) {
  return static_cast<int32_t>(current) >= static_cast<int32_t>(stage);
}

// Refreshes a running stage's elapsed time and returns the stage's icon.
template <typename Record>
StatusIcon stage_icon(const EngineProgress& progress, JobStage stage, Record& record, char spinner) {
  // Only a running stage has its clock moved on. Once it leaves RUNNING, the last stored elapsed
  // value stays and keeps being shown.
  const JobState state = progress.stage_state(stage);
  if (state == JobState::RUNNING) record.elapsed.store(seconds_since(record.start_time.load()));
  return stage_status_icon(state, spinner);
}

// Only the colour travels beside the text. The glyph has to be formatted into the text by the
// caller, which is why the calls below mention the icon twice.
JobStatusLine coloured(const StatusIcon& icon, const std::string& text) {
  return {JobStatusLine::Style::Coloured, text, icon.colour};
}

// The help texts A to F belong to the controls from top to bottom: frequency resolution, raw data,
// I/Q swap, channel order, FFT limit and force clean.
const char* const kHelpA =
    "Skyvane generates spectrograms from this data. These are pictures, and are made up of individual pixels "
    "just like normal pictures. Each pixel has a certain width (frequency resolution) and height (time "
    "resolution).\n\nThe frequency resolution used will make radio signals of similar bandwidth easier to see "
    "in the spectrum. Signals that have much much smaller bandwidth or much much wider bandwidth may be harder "
    "to see. The leading hypothesis is that SETI candidates will be narrowband signals, so the default value is "
    "10 Hz.";
const char* const kHelpB =
    "This will generate data that can be used in Skyvane Explorer to extract raw IQ data. Skyvane Explorer "
    "includes analog audio demodulation, so that you can listen to that extracted data, just like in "
    "Contact.\n\nNOTE: This will increase storage usage considerably. You just might need that drive on 16.";
const char* const kHelpC =
    "Radio receivers such as GBT capture data samples that are comprised of two voltage measurements: I "
    "(in-phase) and Q (quadrature). Sometimes people make mistakes and accidentally introduce bugs that cause "
    "these measurements to get swapped. The net effect is that the spectrum of each channel appears to be "
    "flipped in frequency, kind of like a mirror image. The fix is to swap them back. However, without having "
    "relatively deep understanding of the particular data you're looking at, it's next to impossible to tell "
    "that the spectrum is flipped. In general, you can leave this unchecked. The good thing is that you can "
    "still detect and characterize signals in flipped spectrum, just like you can detect and characterize "
    "objects in mirror images.";
const char* const kHelpD =
    "GBT uses a particularly complex radio receiver. In order to capture 187.5 MHz of data per receiver, it "
    "breaks that bandwidth into 64 chunks that we call channels. Sometimes people make mistakes and "
    "accidentally introduce bugs that cause the order of these channels to go from 64 to 1 instead of 1 to 64. "
    "Just like with Swap I/Q, it's next to impossible to tell that this is true for the given data that you're "
    "looking at without having a relatively deep understanding of the data. In general, you can leave this "
    "unchecked.";
const char* const kHelpE =
    "If set to 0, this sets no limit to the number of FFTs generated. If positive, this will limit the number "
    "of FFTs (the number of time windows) processed for the data. If you set this to a small value, e.g. 5, "
    "then you'll get a 'quick look' at the data.";
const char* const kHelpF =
    "Force clean will delete any existing data that was previously generated for the given job. This is useful "
    "if you want to reprocess the data, ignoring/deleting files that may be in a failing/corrupt state. This "
    "will not delete any files that were downloaded.";

std::string prevent_downloads_text(const std::string& chat_invite_link) {
  return "Bad news... no more downloads! Skyvane had to hit the stop button." +
         link_sentence(" Please follow the ", "skyvane Discord channel", chat_invite_link, " for more details.");
}

// A modal of two lines and "OK".
void notice_modal(const char* title, const char* first, const char* second) {
  // BeginPopupModal returns true only while the popup of this title is open, and EndPopup may be
  // called only in that case. The title is also the popup's ID, so it must match the string given
  // to OpenPopup exactly, including the full stop in "Cannot start."
  if (ImGui::BeginPopupModal(title, nullptr, 0)) {
    ImGui::TextUnformatted(first);
    ImGui::TextUnformatted(second);
    if (ImGui::Button("OK")) ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
  }
}

}  // namespace

// Takes the spinner from Dear ImGui time, so it needs a current context. The overload below gets
// the character as an argument and makes no Dear ImGui call.
StatusIcon stage_status_icon(JobState state) { return stage_status_icon(state, imgui_utils::spinner_char()); }

StatusIcon stage_status_icon(JobState state, char spinner) {
  // Has no default case, so a compiler that checks switches over enums can report a newly added
  // JobState that has no icon here.
  switch (state) {
    case JobState::NOT_STARTED: return {kGlyphCirclePause, kStatusBlue};
    case JobState::IDLE: return {kGlyphMinus, kStatusBlue};
    case JobState::RUNNING: return {std::string(1, spinner), kStatusGreen};
    case JobState::FAILED: return {kGlyphSkull, kStatusRed};
    case JobState::STOPPED: return {kGlyphPoo, kStatusBlue};
    case JobState::COMPLETED: return {kGlyphTrophy, kStatusBlue};
    case JobState::PREVENT_DAV_DOWNLOADS: return {kGlyphFire, kStatusRed};
    case JobState::THROTTLE_DAV_DOWNLOADS: return {kGlyphExtinguisher, kStatusRed};
    case JobState::LOW_DISK_SPACE: return {kGlyphWarning, kStatusRed};
  }
  // Reached only when the value matches none of the cases above.
  return {"?", kStatusRed};
}

// Builds the lines in a fixed order: directories and collection, downloads, MD5 check, Prep,
// Stages 1 to 3, Finalize, total time, and last the outcome of the job. It has side effects: it
// writes elapsed times into progress and remembered stage texts into texts.
std::vector<JobStatusLine> job_status_lines(EngineProgress& progress, const std::string& data_directory_text,
                                            JobStatusTexts& texts, char spinner,
                                            const std::string& chat_invite_link) {
  using Style = JobStatusLine::Style;
  std::vector<JobStatusLine> lines;
  // Loaded once, so that the early return, the refresh of the total time and the closing message
  // all act on the same state even if the job changes it during this call.
  const JobState state = progress.state.load();
  if (state == JobState::NOT_STARTED) {
    lines.push_back({Style::Plain, fmt::format("Output Directory: {}", data_directory_text)});
    lines.push_back({Style::Plain, "No job started"});
    return lines;
  }

  // Declared outside the locked block so that the copies outlive the lock and the formatting below
  // runs without holding the mutex.
  std::string collection_id, prep_dir, public_dir, error_msg, error_cause, job;
  std::size_t file_set_size = 0;
  {
    std::lock_guard lock(progress.mutex);
    collection_id = progress.collection_id;
    prep_dir = progress.prep_dir;
    public_dir = progress.public_dir;
    error_msg = progress.error_msg;
    error_cause = progress.error_cause;
    job = progress.job_params.uuid;
    file_set_size = progress.job_params.files.size();
  }
  // A different uuid means another job is shown. Without the reset, its unreached stages would
  // display the figures of the previous job.
  if (job != texts.job) {
    texts = JobStatusTexts{};
    texts.job = job;
  }
  lines.push_back({Style::Plain, fmt::format("Prep Directory: {}", prep_dir)});
  lines.push_back({Style::Plain, fmt::format("Public Directory: {}", public_dir)});
  lines.push_back({Style::Plain, fmt::format("Collection ID: {}", collection_id)});

  const uint64_t file_count = progress.file_count.load();
  // One icon serves the whole download stage, so simultaneous transfers share the same glyph and
  // colour.
  const StatusIcon download_icon = stage_status_icon(progress.stage_state(JobStage::DOWNLOAD), spinner);
  std::vector<Md5Mark> marks;
  {
    std::lock_guard lock(progress.transfer_mutex);
    // The summary stands in for the transfer lines when nothing is being transferred. With 3
    // results and a file count of 10 it reads "3 of 10 files downloaded".
    if (progress.active_transfers.empty()) {
      lines.push_back(coloured(download_icon, fmt::format(" {} Download: {} of {} files downloaded",
                                                          download_icon.glyph, progress.results.size(),
                                                          file_count)));
    }
    for (const auto& transfer : progress.active_transfers) {
      // Must come before the loads of percent, rate and ETA, so that the line shows the refreshed
      // figures. The mutex stays held through the loop because it walks the shared list.
      transfer->update_stats();
      lines.push_back(coloured(
          download_icon, fmt::format(" {} Download: {:1.3f}% (file {} of {}) {} ETA {}", download_icon.glyph,
                                     transfer->percent.load(), transfer->file_number, file_count,
                                     format_bit_rate(transfer->rate.load()),
                                     format_transfer_eta(transfer->eta.load()))));
    }
    // The results are reduced to small marks here so that md5_verify_line can work on a private
    // copy after the transfer mutex is released.
    marks.reserve(progress.results.size());
    for (const DownloadResult& result : progress.results) {
      marks.push_back({.file_number = result.file_number,
                       .md5_progress = result.md5_progress,
                       .matches = result.computed_md5 == result.expected_md5});
    }
  }
  const StatusLine md5 = md5_verify_line(file_count, marks, spinner);
  lines.push_back({Style::Coloured, md5.text, md5.colour});

  const JobStage stage = progress.stage.load();
  const StatusIcon prep_icon = stage_status_icon(progress.stage_state(JobStage::PREP), spinner);
  // The index counts from zero, hence the + 1: index 0 of a set of 3 files reads "file 1 of 3".
  // Before PREP is reached, the text keeps what texts holds, which is empty for a new job.
  if (stage_reached(stage, JobStage::PREP)) {
    texts.prep = fmt::format("file {} of {}", progress.prep_progress.file_index.load() + 1, file_set_size);
  }
  lines.push_back(coloured(prep_icon, fmt::format(" {} Prep: {}", prep_icon.glyph, texts.prep)));

  // The record and text members are references, so the loop below writes through them into
  // progress and texts. The rows must not outlive this call.
  struct StageRow {
    JobStage stage;
    StageProgress& record;
    std::string& text;
    const char* label;
  };
  const StageRow rows[] = {
      {JobStage::ONE, progress.one_progress, texts.stage1, "Stage 1"},
      {JobStage::TWO, progress.two_progress, texts.stage2, "Stage 2"},
      {JobStage::THREE, progress.three_progress, texts.stage3, "Stage 3"},
  };
  for (const StageRow& row : rows) {
    // Called for unreached stages too, since their line still needs an icon. It also has to
    // precede the text below, which reads the elapsed time it refreshes.
    const StatusIcon icon = stage_icon(progress, row.stage, row.record, spinner);
    if (stage_reached(stage, row.stage)) {
      // Stage one counts work against the PREP total; stages two and three count percent.
      const double done = row.record.progress.load();
      // With 50 done and a PREP total of 200, Stage 1 shows 100.0 * 50 / 200 = 25 percent. A Stage
      // 2 record that holds 25 shows the same figure unscaled.
      const double percent =
          row.stage == JobStage::ONE ? 100.0 * done / progress.prep_progress.total.load() : done;
      // Stored in texts rather than used directly, so the row still has its last figures to show
      // in calls where this branch is not taken.
      row.text = stage_progress_text(percent, row.record.count.load(), row.record.elapsed.load());
    }
    lines.push_back(coloured(icon, fmt::format(" {} {}: {}", icon.glyph, row.label, row.text)));
  }

  FinalizeProgress& finalize = progress.finalize_progress;
  const StatusIcon finalize_icon = stage_icon(progress, JobStage::FINALIZE, finalize, spinner);
  // Tests for equality, not stage_reached: the text is rewritten only while FINALIZE is the
  // current stage and otherwise keeps its last value.
  if (stage == JobStage::FINALIZE) {
    texts.finalize = fmt::format("file {} of {}. {}", finalize.file_index.load() + 1, finalize.file_count.load(),
                                 format_hms(finalize.elapsed.load()));
  }
  lines.push_back(coloured(finalize_icon, fmt::format(" {} Finalize: {}", finalize_icon.glyph, texts.finalize)));

  // The total time advances only in the RUNNING state; after that the last stored duration is
  // shown, so the figure stands still once the job has ended.
  if (state == JobState::RUNNING) progress.duration.store(seconds_since(progress.start_time.load()));
  lines.push_back({Style::Plain, fmt::format("Total Time: {}", format_hms(progress.duration.load()))});

  switch (state) {
    case JobState::RUNNING: lines.push_back({Style::Plain, "Job running!"}); break;
    case JobState::FAILED:
      lines.push_back({Style::Plain, "Job failed!"});
      // The message is passed on as Markdown without escaping, so markup in it takes effect,
      // unlike in the cause that follows. A failed job gives one to three closing lines, depending
      // on which of the two strings are filled.
      if (!error_msg.empty()) lines.push_back({Style::Markdown, error_msg});
      // What went wrong in the job's own words, read as text, not as markup.
      if (!error_cause.empty()) lines.push_back({Style::Markdown, markdown_escape(error_cause)});
      break;
    case JobState::STOPPED: lines.push_back({Style::Plain, "Job stopped!"}); break;
    case JobState::COMPLETED: lines.push_back({Style::Plain, "Job complete!"}); break;
    case JobState::PREVENT_DAV_DOWNLOADS:
      lines.push_back({Style::Markdown, prevent_downloads_text(chat_invite_link)});
      break;
    case JobState::THROTTLE_DAV_DOWNLOADS:
      lines.push_back(
          {Style::Wrapped, "Sorry, we're at the maximum number of concurrent downloads. Please try again later."});
      break;
    case JobState::LOW_DISK_SPACE:
      lines.push_back({Style::Wrapped,
                       "Sorry, you're running out of disk space. Please look at Tools -> View/Edit Configuration "
                       "to check the status of your active local backend, and the Min Disk Space setting."});
      break;
    // NOT_STARTED has already returned near the top and is listed only to complete the switch.
    // IDLE ends with the total time and gets no closing message.
    case JobState::NOT_STARTED:
    case JobState::IDLE: break;
  }
  return lines;
}

void draw_job_status(Engine& engine, const std::string& data_directory_text, JobStatusTexts& texts,
                     const std::string& chat_invite_link) {
  // The list is complete before the first line is drawn, so neither progress mutex is held during
  // the drawing calls.
  for (const JobStatusLine& line : job_status_lines(engine.progress, data_directory_text, texts,
                                                    imgui_utils::spinner_char(), chat_invite_link)) {
    switch (line.style) {
      // Paths and long stage texts may be wider than the column.
      case JobStatusLine::Style::Plain: imgui_utils::text_whole_on_hover(line.text); break;
      case JobStatusLine::Style::Coloured: {
        // A named local, because text_whole_on_hover takes the colour by pointer and needs an
        // object to point to.
        const ImVec4 colour = to_imvec(line.colour);
        imgui_utils::text_whole_on_hover(line.text, &colour);
        break;
      }
      // The text goes through "%s" because TextWrapped expects a format string; a percent sign in
      // the text would otherwise be read as a conversion.
      case JobStatusLine::Style::Wrapped: ImGui::TextWrapped("%s", line.text.c_str()); break;
      case JobStatusLine::Style::Markdown: markdown::render(line.text, imgui_utils::markdown_config); break;
    }
  }

  // The button exists only while the engine runs, but the modal below is submitted regardless, so
  // a dialog that is already open can notice the end of the job and close itself.
  if (engine.is_running() && ImGui::Button("Abort")) ImGui::OpenPopup("Abort?");
  if (ImGui::BeginPopupModal("Abort?", nullptr, ImGuiWindowFlags_AlwaysAutoResize)) {
    // The job ended on its own meanwhile: there is nothing left to abort.
    if (!engine.is_running()) ImGui::CloseCurrentPopup();
    ImGui::TextUnformatted("How do you want to abort?");
    if (ImGui::Button("Request Stop")) {
      engine.request_stop(StopReason::USER_REQUEST);
      ImGui::CloseCurrentPopup();
    }
    ImGui::SameLine();
    if (ImGui::Button("Force Exit")) {
      // At once, without stopping or joining the job: every stage resumes from its checkpoint.
      std::fflush(nullptr);
      // std::_Exit runs no destructors and no atexit handlers, and need not flush C streams, which
      // is why fflush(nullptr) comes first.
      std::_Exit(0);
    }
    ImGui::SameLine();
    if (ImGui::Button("Don't Abort")) ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
  }
}

std::string check_job_options(const JobParams& params) {
  // isfinite turns away NaN and both infinities, and the comparison turns away zero and negative
  // values. So 10 passes, while 0, -1 and NaN return the message.
  if (!std::isfinite(params.desired_bin_size) || !(params.desired_bin_size > 0.0f)) {
    return "Frequency Resolution (Hz) must be a number greater than 0.";
  }
  return "";
}

// Labels of the rows, shared by the drawing and the width it needs.
constexpr const char* kResolutionLabel = "Frequency Resolution (Hz): ";
// The sample digits are never displayed. Their rendered width sets the width of the input field,
// which therefore follows the font.
constexpr const char* kResolutionDigits = "000000000";
constexpr const char* kFftLimitLabel = "Limit Number of FFTs: ";
constexpr const char* kFftLimitDigits = "00000";
// Used both as the checkbox's label and for measuring. If another checkbox gets a longer label,
// this constant has to name that one, or job_controls_width comes out too small.
constexpr const char* kWidestCheckbox = "Enable Raw Data Processing";

// Measures with the current font and style, so it needs a Dear ImGui context and gives a new
// result when either changes. The rows measured here mirror the layout in draw_job_controls and
// have to change together with it.
float job_controls_width() {
  const ImGuiStyle& style = ImGui::GetStyle();
  const float marker = ImGui::CalcTextSize("(?)").x;
  // Adds up label, gap, marker, gap and padded field. With widths of 190, 21 and 63, a spacing of
  // 8 and a frame padding of 4, that is 190 + 8 + 21 + 8 + 63 + 8 = 298.
  auto text_row = [&](const char* label, const char* digits) {
    return ImGui::CalcTextSize(label).x + style.ItemSpacing.x + marker + style.ItemSpacing.x +
           ImGui::CalcTextSize(digits).x + 2 * style.FramePadding.x;
  };
  // Dear ImGui draws the tick box as a square with sides of one frame height, so the height stands
  // in for its width here.
  const float checkbox = ImGui::GetFrameHeight() + style.ItemInnerSpacing.x + ImGui::CalcTextSize(kWidestCheckbox).x +
                         style.ItemSpacing.x + marker;
  const float button = ImGui::CalcTextSize("Start Download & Process").x + 2 * style.FramePadding.x;
  // The cell padding is added once, after the maximum, because it surrounds the column and not the
  // single row.
  return std::max({text_row(kResolutionLabel, kResolutionDigits), text_row(kFftLimitLabel, kFftLimitDigits), checkbox,
                   button}) +
         2 * style.CellPadding.x;
}

void draw_job_controls(JobControlsState& state, const JobStartContext& context) {
  JobParams& params = context.params;
  ImGui::TextUnformatted(kResolutionLabel);
  ImGui::SameLine();
  imgui_utils::help_marker(kHelpA);
  // Applies to the next widget only. SameLine submits no widget, so the width still reaches the
  // InputFloat.
  ImGui::SetNextItemWidth(ImGui::CalcTextSize(kResolutionDigits).x);
  ImGui::SameLine();
  // The two zero steps leave out the plus and minus buttons, which job_controls_width does not
  // allow for. The ## prefix gives the field an ID without a visible label.
  ImGui::InputFloat("##desired_bin_size", &params.desired_bin_size, 0.0f, 0.0f, "%.3f");

  // Checkbox returns true only in the frame in which it is toggled, so the label and the
  // collection size are updated once per change and not in every frame.
  if (ImGui::Checkbox("Download only", &params.download_only)) {
    state.start_label = params.download_only ? "Start Download" : "Start Download & Process";
    // The callback is optional: an empty std::function would throw when called, hence the test.
    if (context.update_collection_size) context.update_collection_size();
  }
  if (ImGui::Checkbox(kWidestCheckbox, &params.enable_iq)) {
    if (context.update_collection_size) context.update_collection_size();
  }
  ImGui::SameLine();
  imgui_utils::help_marker(kHelpB);
  ImGui::Checkbox("Swap I/Q Input", &params.swap_iq);
  ImGui::SameLine();
  imgui_utils::help_marker(kHelpC);
  ImGui::Checkbox("Invert Channel Order", &params.inv_chan_order);
  ImGui::SameLine();
  imgui_utils::help_marker(kHelpD);

  ImGui::TextUnformatted(kFftLimitLabel);
  ImGui::SameLine();
  imgui_utils::help_marker(kHelpE);
  ImGui::SetNextItemWidth(ImGui::CalcTextSize(kFftLimitDigits).x);
  ImGui::SameLine();
  // The buffer size includes the terminating NUL, so the five bytes accept at most four
  // characters.
  if (ImGui::InputText("##limit_num_ffts", state.fft_limit_text, sizeof(state.fft_limit_text),
                       ImGuiInputTextFlags_CharsDecimal)) {
    params.limit_num_ffts = parse_fft_limit(state.fft_limit_text);
    std::snprintf(state.fft_limit_text, sizeof(state.fft_limit_text), "%lld",
                  static_cast<long long>(params.limit_num_ffts));
  }
  ImGui::Checkbox("Force Clean", &params.force_clean);
  ImGui::SameLine();
  imgui_utils::help_marker(kHelpF);

  if (ImGui::Button(state.start_label.c_str())) {
    auto logger = panel_logger();
    // The checks run in order: backend, selection, options, and then the engine itself. The first
    // one that fails logs its reason and opens its own modal, and the later ones are skipped.
    if (!context.local_backend_enabled) {
      logger->info("Local backend not enabled");
      ImGui::OpenPopup("Local backend missing");
    } else {
      bool empty = false;
      {
        // The guard's scope must end before the start below, which locks the same mutex again; a
        // std::mutex must not be locked twice by one thread.
        std::lock_guard lock(context.selection_mutex);
        empty = context.next_collection.empty();
      }
      // Assigned on each attempt that gets this far, which also clears the refusal of an earlier
      // one. The test after the start relies on that, since there a non-empty refusal means that
      // start threw.
      state.refusal = empty ? "" : check_job_options(params);
      if (empty) {
        logger->info("No files selected");
        ImGui::OpenPopup("No files selected");
      } else if (!state.refusal.empty()) {
        logger->info("{}", state.refusal);
        ImGui::OpenPopup("Job not started");
      } else {
        bool started = false;
        // The guard is inside the try block, so an exception releases the selection mutex before
        // the handler runs, and the exception does not escape into the GUI frame.
        try {
          std::lock_guard lock(context.selection_mutex);
          started = context.start();
        } catch (const std::exception& e) {
          // Options the engine refuses (inconsistent rates, a directory it cannot make).
          state.refusal = e.what();
        }
        // Tested before started, which is also false after an exception. In the reverse order,
        // refused options would be reported as another job in progress.
        if (!state.refusal.empty()) {
          logger->error("Job not started: {}", state.refusal);
          ImGui::OpenPopup("Job not started");
        } else if (!started) {
          logger->info("Other job in progress");
          ImGui::OpenPopup("Cannot start.");
        }
      }
    }
  }

  // The modals are submitted in every call, outside the button's branch, because Button is true
  // for a single frame while an open popup has to be drawn in each frame until it is closed.
  notice_modal("Local backend missing", "The active local backend is missing.",
               "Please open the settings, and select an available backend.");
  notice_modal("No files selected", "You did not select any files to process.",
               "Please select at least one file to process.");
  notice_modal("Cannot start.", "Another job is in progress.", "Please wait for it to finish.");
  if (ImGui::BeginPopupModal("Job not started", nullptr, ImGuiWindowFlags_AlwaysAutoResize)) {
    ImGui::TextUnformatted("The job was not started:");
    // TextUnformatted does not wrap by itself, and this window sizes itself to its content, so a
    // long refusal would stretch it. The limit scales with the font: at size 16 it is 560 pixels.
    // The push needs its matching pop.
    ImGui::PushTextWrapPos(ImGui::GetFontSize() * 35.0f);
    ImGui::TextUnformatted(state.refusal.c_str());
    ImGui::PopTextWrapPos();
    if (ImGui::Button("OK")) ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
  }
}
