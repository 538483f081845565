// A temporary folder of volume files and a fresh loader state for each test,
// both released after it (with the load memory limit back at its default).
#pragma once

#include "render_effect/loading/load_frame.h"
#include "volume_io/file_version.h"
#include "volume_io/load_limits.h"

#include "tests/loading/vdb_test_files.h"

#include <openvdb/openvdb.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

class LoaderFolderTest : public ::testing::Test {
 protected:
  explicit LoaderFolderTest(const char* tag) : tag_(tag) {}
  void SetUp() override {
    openvdb::initialize();
    dir_ = vdbtest::makeTempDir(tag_);
    ASSERT_FALSE(dir_.empty());
    state_ = createNvdbState();
    ASSERT_TRUE(resetNvdbState(state_));
  }
  void TearDown() override {
    freeNvdbState(state_);
    delete state_;
    state_ = nullptr;
    vdbtest::removeDir(dir_);
    setLoadMemoryLimit(0);
  }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  // Loads a frame into the state with the factors it asks for; the message
  // (empty before) is in message_, whether the file was an empty volume in
  // emptyVolume_.
  bool load(const std::string& p, int32_t upres = 1, int32_t reduction = 1, bool velocity = true) {
    state_->wantVelocity = velocity;
    state_->upresRequested = upres;
    state_->reductionRequested = reduction;
    std::memset(message_, 0, sizeof(message_));
    return loadNvdbFrame(state_, p.c_str(), message_, sizeof(message_), &emptyVolume_);
  }

  std::string dir_;
  NvdbState* state_ = nullptr;
  char message_[1024] = {0};
  bool emptyVolume_ = false;

 private:
  const char* tag_;
};
