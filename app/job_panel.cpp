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
      .start = [this] { return engine.start(next_collection, job_params); },
      .update_collection_size = [this] { update_collection_size(); },
  };
  draw_job_controls(state, context);
}

void SkyCentral::show_job_status() {
  static JobStatusTexts texts;  // a finished job's lines stay filled
  draw_job_status(engine, data_directory_text, texts);
}
