// The job panel's two cells of the browser's "controls_progress" row.

#include "app/sky_central.h"

void SkyCentral::show_job_controls() {}

void SkyCentral::show_job_status() {}
