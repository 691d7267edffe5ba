#pragma once
// The job panel's two cells, drawn from an Engine and the next job's options:
// the controls that start a job and the status lines that follow it. The
// browser owns the state and calls these once per frame on the GUI thread.

#include "app/job_status_text.h"
#include "server/engine/job_records.h"

#include <functional>
#include <mutex>
#include <string>
#include <vector>

class Engine;

struct StatusIcon {
  std::string glyph;
  Rgba colour;
};
// The icon of a stage line for the state EngineProgress::stage_state reports.
StatusIcon stage_status_icon(JobState state);
StatusIcon stage_status_icon(JobState state, char spinner);

// The status lines' stage texts: each keeps its last value while its job is
// the one shown, so a finished job's lines stay filled; a new job starts them
// empty.
struct JobStatusTexts {
  std::string job;  // the uuid of the job the texts belong to
  std::string prep;
  std::string stage1;
  std::string stage2;
  std::string stage3;
  std::string finalize;
};

struct JobStatusLine {
  enum class Style { Plain, Coloured, Wrapped, Markdown };
  Style style = Style::Plain;
  std::string text;
  Rgba colour{};
};

// The status as lines. Texts are copied under the progress mutex, numbers read
// as atomics, the download lists under the transfer mutex, one lock at a time;
// the elapsed times of running stages and of the job are refreshed here.
// `chat_invite_link` is the deployment's; without one no sentence points there.
std::vector<JobStatusLine> job_status_lines(EngineProgress& progress, const std::string& data_directory_text,
                                            JobStatusTexts& texts, char spinner,
                                            const std::string& chat_invite_link = {});

// The lines, then "Abort" while the engine runs; its dialog closes when the
// job ends.
void draw_job_status(Engine& engine, const std::string& data_directory_text, JobStatusTexts& texts,
                     const std::string& chat_invite_link = {});

// The controls' state kept between frames.
struct JobControlsState {
  std::string start_label = "Start Download & Process";
  char fft_limit_text[5] = "0";
  std::string refusal;  // the text of the "Job not started" modal
};

// What a start needs of the browser.
struct JobStartContext {
  JobParams& params;
  std::mutex& selection_mutex;        // held while the engine copies the files
  const ODAFileSet& next_collection;  // read under selection_mutex
  bool local_backend_enabled;
  // Engine::start with the next collection and the options; called holding
  // selection_mutex. False when another job runs; throws on refused options.
  std::function<bool()> start;
  std::function<void()> update_collection_size;
};

// Why the options cannot start a job, or "": a frequency resolution that is
// not a number above 0 never reaches the FFT-length arithmetic.
std::string check_job_options(const JobParams& params);

void draw_job_controls(JobControlsState& state, const JobStartContext& context);

// The width the controls need to show whole (their widest row, with the
// cell's padding), in the current font.
float job_controls_width();
