/*
 * Builds small FlatBuffers checkpoint tables and passes them to save_checkpoint_file, which does
 * the writing. One function stores a bare stage, the other the Finalize stage with a nested table
 * for its step.
 */
#include "server/engine/checkpoint_stages.h"

#include "records/checkpoint_file.h"
#include "records/schemas/checkpoint_generated.h"

#include <spdlog/spdlog.h>

void save_simple_checkpoint(const std::string& directory, const std::shared_ptr<SDCMetadata>& sdc, int8_t stage,
                            const std::shared_ptr<spdlog::logger>& logger) {
  logger->debug("save_simple_checkpoint start");
  // No forced defaults: stage 0 is stored by omission, as readers expect.
  flatbuffers::FlatBufferBuilder fbb(1024);
  CheckpointTableBuilder root(fbb);
  root.add_stage(static_cast<CheckpointStage>(stage));
  fbb.Finish(root.Finish());
  save_checkpoint_file(directory, sdc, fbb, logger);
}

void save_finalize_checkpoint(const std::string& directory, const std::shared_ptr<SDCMetadata>& sdc, int8_t step,
                              const std::shared_ptr<spdlog::logger>& logger) {
  logger->debug("save_finalize_checkpoint start");
  flatbuffers::FlatBufferBuilder fbb(1024);
  FinalizeCheckpointTableBuilder fin(fbb);
  fin.add_step(step);
  // FlatBuffers cannot build one table inside another, so the nested table is finished before the
  // root builder starts; the root then stores only its offset.
  const auto finalize = fin.Finish();
  CheckpointTableBuilder root(fbb);
  root.add_stage(CheckpointStage::Finalize);
  root.add_finalize(finalize);
  fbb.Finish(root.Finish());
  save_checkpoint_file(directory, sdc, fbb, logger);
  logger->debug("save_finalize_checkpoint complete");
}
