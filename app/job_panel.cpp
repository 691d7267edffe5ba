// The job panel's two cells of the browser's "controls_progress" row.

#include "app/job_panel_view.h"
#include "app/sky_central.h"

void SkyCentral::show_job_controls() {
  static JobControlsState state;  // kept for the life of the process
  const JobStartContext context{
      .params = job_params,
      .selection_mutex = selection_mutex,
      .next_collection = next_collection,
      .local_backend_enabled = local_backend.enable,
      // Called holding selection_mutex: the engine copies the files and options.
      .start =
          [this] {
            const bool started = engine.start(next_collection, job_params);
            job_started = job_started || started;
            return started;
          },
      .update_collection_size = [this] { update_collection_size(); },
  };
  draw_job_controls(state, context);
}

void SkyCentral::show_job_status() {
  static JobStatusTexts texts;  // a finished job's lines stay filled
  // What the job downloaded and left in prep shows on the plot from now on.
  if (job_started && !engine.is_running()) {
    job_started = false;
    request_file_marks_refresh();
  }
  draw_job_status(engine, data_directory_text, texts, chat_invite_link);
}
