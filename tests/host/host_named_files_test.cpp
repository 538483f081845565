// Files a scene names, read only from regular files of a size they can
// hold, never waited on. Sequence data stored in a file ({"file": name}):
// read whole up to 1 MiB, the bytes handed to the plug-in's resetup; a name
// that leads to no regular file (a pipe, a device, a folder), a file over
// the bound or none at all is refused before any frame, naming the file
// escaped and why. Footage: the same files leave the layer without pixels,
// said with the file's name and why; an image wider or taller than a layer
// may be is not read.
#include "frame_file.h"
#include "host_fixture.h"
#include "image_io.h"
#include "program_fixture.h"

#include <sys/stat.h>

#include <cstring>

namespace vhost {
namespace {

class NamedFiles : public ProgramFixture {
 protected:
  // The base scene with the instance's sequence data in the file `name`.
  json sceneNaming(const std::string& name) {
    json j = baseScene();
    j["layers"][1]["effects"][0]["sequence_data"] = {{"file", name}};
    return j;
  }
  // Runs the program on the scene (saying its notes when not quiet); a run
  // still going after a generous while is waiting on a file: it is ended,
  // and the outcome says so.
  Outcome runWithin(const std::string& scenePath, bool quiet = true) {
    std::vector<std::string> args = {"--no-progress", "-p", HOST_TEST_PLUGIN, "-s", scenePath, "-f", "0", "-o",
                                     "f.%04d.png"};
    if (quiet) args.push_back("-q");
    const pid_t pid = start(args);
    int status = 0;
    for (int i = 0; i < 6000 && ::waitpid(pid, &status, WNOHANG) != pid; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    Outcome r;
    if (::waitpid(pid, &status, WNOHANG) == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      r.err = "(still waiting after 60 s)";
      return r;
    }
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.err = slurp(dir / "err.txt");
    return r;
  }
  // 16 stored bytes led by `first`, padded with filler to `size` bytes.
  std::string storedBytes(int32_t first, size_t size) {
    std::string bytes(size, '\x5a');
    std::memcpy(bytes.data(), &first, sizeof first);
    return bytes;
  }
};

TEST_F(NamedFiles, SequenceDataWhatIsNoRegularFileOrTooLargeIsRefusedByNameWithoutWaiting) {
  const std::string shown = dir.string();
  ASSERT_EQ(::mkfifo((dir / "pipe.bin").c_str(), 0600), 0);
  // A pipe whose name would split the line and colour the terminal.
  ASSERT_EQ(::mkfifo((dir / "pi\npe\x1b[31m.bin").c_str(), 0600), 0);
  fs::create_directory(dir / "folder.bin");
  std::ofstream(dir / "over.bin", std::ios::binary) << storedBytes(7, (size_t(1) << 20) + 1);
  const std::string notRegular = " is not a regular file (a folder, pipe or device)";
  struct Case {
    std::string name, said;
  };
  const Case cases[] = {
      {"pipe.bin", "\"" + shown + "/pipe.bin\"" + notRegular},
      {"pi\npe\x1b[31m.bin", "\"" + shown + "/pi\\npe\\x1b[31m.bin\"" + notRegular},
      {"/dev/zero", "\"/dev/zero\"" + notRegular},
      {"folder.bin", "\"" + shown + "/folder.bin\"" + notRegular},
      {"over.bin", "\"" + shown + "/over.bin\" is larger than 1 MiB"},
      {"gone.bin", "\"" + shown + "/gone.bin\" cannot be opened (No such file or directory)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.said);
    const Outcome r = runWithin(scene(sceneNaming(c.name)));
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find("sequence data file " + c.said + "\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
    EXPECT_TRUE(images().empty());
  }
}

// A regular file up to the bound is read whole: resetup gets its bytes.
TEST_F(NamedFiles, SequenceDataARegularFileUpToTheBoundIsHandedToTheResetup) {
  for (const size_t size : {size_t(16), size_t(1) << 20}) {
    SCOPED_TRACE(size);
    const int32_t first = int32_t(size % 1000) + 17;
    std::ofstream(dir / "stored.bin", std::ios::binary) << storedBytes(first, size);
    HostOptions opt;
    opt.pluginPath = HOST_TEST_PLUGIN;
    opt.quiet = true;
    HostSession host(Scene::load(scene(sceneNaming("stored.bin"))), opt);
    host.start();
    ASSERT_NE(host.instances()[0]->sequenceData, nullptr);
    EXPECT_EQ(*static_cast<int32_t*>(*host.instances()[0]->sequenceData), first);
  }
}

TEST_F(NamedFiles, FootageThatIsNoRegularFileIsSaidByNameWithoutWaiting) {
  const std::string shown = dir.string();
  for (const char* pipe : {"pipe.png", "pipe.exr"}) ASSERT_EQ(::mkfifo((dir / pipe).c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir / "zero.png");
  fs::create_directory(dir / "folder.exr");
  // A PNG cut inside its image data: libpng's reason, in the host's line.
  ImageRGBA plate;
  plate.width = 48, plate.height = 20;
  plate.pixels.resize(size_t(plate.width) * plate.height * 4);
  for (size_t i = 0; i < plate.pixels.size(); ++i) plate.pixels[i] = float((i * 37) % 101) / 100.0f;
  std::string error;
  ASSERT_TRUE(writeFrameFile((dir / "cut.png").string(), plate, FrameFormat::Png16, error)) << error;
  fs::resize_file(dir / "cut.png", fs::file_size(dir / "cut.png") - 40);
  const std::string notRegular = " is not a regular file (a folder, pipe or device)";
  struct Case {
    std::string name, said;
  };
  const Case cases[] = {
      {"pipe.png", shown + "/pipe.png" + notRegular},
      {"pipe.exr", shown + "/pipe.exr" + notRegular},
      {"zero.png", shown + "/zero.png" + notRegular},
      {"folder.exr", shown + "/folder.exr" + notRegular},
      {"gone.png", shown + "/gone.png cannot be opened (No such file or directory)"},
      {"cut.png", "cannot read PNG " + shown + "/cut.png: Read Error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.said);
    // The plug-in copies the footage layer's pixels (Mode 2 from Source).
    json j = baseScene();
    j["layers"].push_back({{"id", 30}, {"name", "Plate"}, {"type", "footage"}, {"source", c.name}});
    j["layers"][1]["effects"][0]["controls"] = {{"Mode", 2}, {"Source", 30}};
    const Outcome r = runWithin(scene(j), false);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("footage of layer \"Plate\": " + c.said + "\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("libpng"), std::string::npos) << "the library's own words, raw: " << r.err;
  }
}

TEST_F(NamedFiles, FootageWiderOrTallerThanALayerMayBeIsNotRead) {
  struct Case {
    int width, height;
    bool read;
  };
  for (const Case& c : {Case{16384, 1, true}, Case{1, 16384, true}, Case{16385, 1, false}, Case{1, 16385, false}}) {
    for (const char* kind : {"png", "exr"}) {
      SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height) + " " + kind);
      ImageRGBA image;
      image.width = c.width;
      image.height = c.height;
      image.pixels.assign(size_t(c.width) * size_t(c.height) * 4, 0.75f);
      const std::string path = (dir / (std::string("wide.") + kind)).string();
      std::string error;
      ASSERT_TRUE(kind[0] == 'p' ? writePng(path, image, 8, error) : writeExr(path, image, error)) << error;
      ImageRGBA back;
      EXPECT_EQ(readImage(path, back, error), c.read) << error;
      EXPECT_EQ(back.width, c.read ? c.width : 0);
    }
  }
}

}  // namespace
}  // namespace vhost
