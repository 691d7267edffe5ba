#pragma once
// The archive record of a synthetic GUPPI file, as the archive list would
// describe it: link, size, MD5 and the header's frequency and time step.

#include "records/open_data_archive_file.h"
#include "support/guppi_writer.h"

#include <filesystem>
#include <memory>
#include <string>

std::shared_ptr<OpenDataArchiveFile> archive_record_of(const std::filesystem::path& raw_file,
                                                       const GuppiFileParams& params, const std::string& link,
                                                       double start_utc);
