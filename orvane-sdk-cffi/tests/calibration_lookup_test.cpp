// The calibration look-up: where it searches, in which order, and how it
// loads what it finds (files here are untrusted input).
#include "calibration/calibration_lookup.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <string>
#include <vector>

namespace orvane::cffi {
namespace {

namespace fs = std::filesystem;
using packet::SensorModel;

/// A fresh directory tree, removed at the end of the test.
class TempTree {
 public:
  TempTree() {
    std::string pattern = (fs::temp_directory_path() / "orvane-cal-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
  }
  ~TempTree() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const fs::path& root() const { return root_; }
  fs::path file(const std::string& relative, std::string_view content = "{}") const {
    const fs::path p = root_ / relative;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
    return p;
  }
  fs::path sized_file(const std::string& relative, std::uintmax_t size) const {
    const fs::path p = file(relative, "");
    fs::resize_file(p, size);
    return p;
  }

 private:
  fs::path root_;
};

std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Home is the tree's root, the documents directory "Documents" in it, the
// library "lib/libvelorin.so".
struct Places {
  bool home = true;
  bool documents = true;
  bool library = true;
};

CalibrationPlaces places_in(const TempTree& tree, Places p) {
  CalibrationPlaces places;
  if (p.home) {
    places.user = platform::UserDirs{tree.root(), std::nullopt};
    if (p.documents) places.user->documents = tree.root() / "Documents";
  }
  if (p.library) places.library_file = tree.file("lib/libvelorin.so", "");
  return places;
}

struct SearchCase {
  const char* name;
  std::vector<std::string> files;
  Places places;
  std::uint32_t serial;
  SensorModel model;
  const char* found;  ///< relative to the tree's root; empty when an error is expected
  const char* error = "";
};

TEST(CalibrationLookup, SearchPrecedence) {
  const std::vector<SearchCase> cases = {
      {"binary in an earlier folder beats JSON in a later one",
       {"Documents/Orvane/calibration_7.bin", "Documents/orvane_sdk/calibration_7.json"},
       {}, 7, SensorModel::ZenthB2, "Documents/Orvane/calibration_7.bin"},
      {"JSON before binary in one folder",
       {"Documents/OrvaneViewer/calibration_7.bin", "Documents/OrvaneViewer/calibration_7.json"},
       {}, 7, SensorModel::ZenthB2, "Documents/OrvaneViewer/calibration_7.json"},
      {"folders in their fixed order",
       {"Documents/orvane_viewer/calibration_7.json", "Documents/OrvaneSdk/calibration_7.json",
        "Documents/orvane/calibration_7.json"},
       {}, 7, SensorModel::QuonB2, "Documents/orvane/calibration_7.json"},
      {"serial in the library folder beats the model key in the documents",
       {"lib/calibration_7.json", "Documents/OrvaneSDK/calibration_quon_b2.json"},
       {}, 7, SensorModel::QuonB2, "lib/calibration_7.json"},
      {"model key when no serial file exists",
       {"lib/calibration_8.json", "Documents/OrvaneSDK/calibration_kelmo_zenth.bin"},
       {}, 7, SensorModel::KelmoZenth, "Documents/OrvaneSDK/calibration_kelmo_zenth.bin"},
      {"serial in plain decimal",
       {"Documents/Orvane/calibration_007.json", "Documents/Orvane/calibration_0x7.json",
        "Documents/Orvane/calibration_7.json"},
       {}, 7, SensorModel::QuonB2, "Documents/Orvane/calibration_7.json"},
      {"largest serial", {"lib/calibration_4294967295.bin"}, {}, 4294967295u, SensorModel::Zenth,
       "lib/calibration_4294967295.bin"},
      {"unknown model key", {"lib/calibration_unknown.json"}, {}, 1, SensorModel::Unknown,
       "lib/calibration_unknown.json"},
      {"a file named like a folder exists but is not searched", {"Documents/Orvane"},
       {.library = false}, 7, SensorModel::QuonB2, "", "calibration file not found"},
      {"without a documents directory only the library folder is searched",
       {"Documents/Orvane/calibration_7.json", "lib/calibration_quon_b2.json"},
       {.documents = false}, 7, SensorModel::QuonB2, "lib/calibration_quon_b2.json"},
      {"no home directory", {"lib/calibration_7.json"}, {.home = false}, 7, SensorModel::QuonB2, "",
       "user dir not found"},
      {"no candidate exists", {}, {.library = false}, 7, SensorModel::QuonB2, "",
       "none of the directories which may contain calibration files exist"},
      {"nothing found", {"Documents/Orvane/calibration_8.json"}, {}, 7, SensorModel::QuonB2, "",
       "calibration file not found"},
  };
  for (const SearchCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree tree;
    for (const std::string& f : c.files) tree.file(f);
    auto found = locate_calibration_file(places_in(tree, c.places), c.serial, c.model);
    if (*c.found != '\0') {
      ASSERT_TRUE(found.ok()) << report(found.error());
      EXPECT_EQ(*found, tree.root() / c.found);
    } else {
      ASSERT_FALSE(found.ok());
      EXPECT_EQ(report(found.error()), c.error);
    }
  }
}

TEST(CalibrationLookup, ModelKey) {
  EXPECT_EQ(model_key(SensorModel::ZenthB2), "zenth_b2");
  EXPECT_EQ(model_key(SensorModel::KelmoX90P), "kelmo_x90p");
  EXPECT_EQ(model_key(packet::sensor_model_from_code(99)), "unknown");
}

TEST(CalibrationLookup, LibraryPathIsMadeCanonical) {
  TempTree tree;
  tree.file("real/libvelorin.so", "");
  tree.file("real/calibration_7.json");
  fs::create_directory_symlink(tree.root() / "real", tree.root() / "link");
  CalibrationPlaces places{std::nullopt, tree.root() / "link" / "libvelorin.so"};
  places.user = platform::UserDirs{tree.root(), std::nullopt};
  auto found = locate_calibration_file(places, 7, SensorModel::QuonB2);
  ASSERT_TRUE(found.ok()) << report(found.error());
  EXPECT_EQ(*found, tree.root() / "real" / "calibration_7.json");

  places.library_file = tree.root() / "missing" / "libvelorin.so";
  auto missing = locate_calibration_file(places, 7, SensorModel::QuonB2);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(report(missing.error()), "No such file or directory (os error 2)");
}

struct LoadCase {
  const char* name;
  const char* file;
  std::uintmax_t size;  ///< of a sparse file; used when `content` is empty
  std::string content;
  std::uint16_t model_code;
  const char* error;  ///< the report's beginning; empty for success
  calibration::CalibrationFamily family = calibration::CalibrationFamily::Qfx;
};

TEST(CalibrationLookup, LoadingFoundFiles) {
  const std::string qfx_json = read_text(fs::path(ORVANE_CAL_TEST_DATA) / "qfx_calibration.json");
  const std::string zenth_json = read_text(fs::path(ORVANE_CAL_TEST_DATA) / "zenth_calibration.json");
  ASSERT_FALSE(qfx_json.empty());
  ASSERT_FALSE(zenth_json.empty());
  constexpr auto blob = calibration::zenth::RECORD_SIZE;
  // A file that is not UTF-8 text is refused as unreadable, before any parsing.
  std::string not_utf8 = qfx_json;
  not_utf8.replace(not_utf8.find("Wulk-90"), 7, "Wulk\xFF-90");
  const std::vector<LoadCase> cases = {
      {"JSON that is not UTF-8", "calibration_7.json", 0, not_utf8, 30,
       "could not load calibration from file: stream did not contain valid UTF-8"},
      {"qfx JSON", "calibration_7.json", 0, qfx_json, 30, "", calibration::CalibrationFamily::Qfx},
      {"Zenth JSON", "calibration_7.json", 0, zenth_json, 36, "", calibration::CalibrationFamily::Zenth},
      {"Zenth binary image", "calibration_kelmo_zenth.bin", blob, "", 36, "",
       calibration::CalibrationFamily::Zenth},
      {"Zenth binary one byte short", "calibration_kelmo_zenth.bin", blob - 1, "", 36,
       "calibration blob size mismatch"},
      {"Zenth binary one byte long", "calibration_7.bin", blob + 1, "", 33, "calibration blob size mismatch"},
      {"Zenth binary far too large", "calibration_7.bin", std::uintmax_t{1} << 40, "", 33,
       "calibration blob size mismatch"},
      {"qfx binary", "calibration_7.bin", blob, "", 30, "calibration binary is not supported for Quon-B2"},
      {"unknown model binary", "calibration_7.bin", 16, "", 99, "calibration binary is not supported for Unknown"},
      {"broken JSON", "calibration_7.json", 0, "{\"laser_count\": ", 30,
       "could not deserialize calibration from json string"},
      {"JSON of the other family", "calibration_7.json", 0, qfx_json, 36,
       "could not deserialize calibration from json string"},
      {"JSON larger than any calibration file", "calibration_7.json", MAX_CALIBRATION_JSON_SIZE + 1, "", 30,
       "could not load calibration from file: calibration file is larger than 67108864 bytes"},
  };
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree tree;
    const fs::path p = c.content.empty() ? tree.sized_file(c.file, c.size) : tree.file(c.file, c.content);
    auto loaded = load_calibration_file(p, packet::sensor_model_from_code(c.model_code));
    if (*c.error == '\0') {
      ASSERT_TRUE(loaded.ok()) << report(loaded.error());
      EXPECT_EQ(loaded->family(), c.family);
    } else {
      ASSERT_FALSE(loaded.ok());
      EXPECT_TRUE(report(loaded.error()).starts_with(c.error)) << report(loaded.error());
    }
  }
}

TEST(CalibrationLookup, BinaryImageIsCopiedUnchanged) {
  TempTree tree;
  std::string image(calibration::zenth::RECORD_SIZE, '\0');
  for (std::size_t i = 0; i < image.size(); i += 4093) image[i] = static_cast<char>(i % 251 + 1);
  const fs::path p = tree.file("calibration_7.bin", image);
  auto loaded = load_calibration_file(p, SensorModel::Zenth);
  ASSERT_TRUE(loaded.ok()) << report(loaded.error());
  const auto bytes = loaded->zenth()->bytes();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()), image);
}

TEST(CalibrationLookup, UnreadableEntriesGiveTheSystemsError) {
  TempTree tree;
  fs::create_directories(tree.root() / "calibration_7.bin");
  auto dir = load_calibration_file(tree.root() / "calibration_7.bin", SensorModel::Zenth);
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(report(dir.error()), "Is a directory (os error 21)");
  auto dir_qfx = load_calibration_file(tree.root() / "calibration_7.bin", SensorModel::QuonB2);
  ASSERT_FALSE(dir_qfx.ok());
  EXPECT_EQ(report(dir_qfx.error()), "Is a directory (os error 21)") << "the read comes before the model";
  auto gone = load_calibration_file(tree.root() / "calibration_8.json", SensorModel::QuonB2);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(report(gone.error()), "could not load calibration from file: No such file or directory (os error 2)");
}

// The platform's own directories, with HOME and the XDG files in a temporary tree.
class TemporaryHome : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"HOME", "XDG_CONFIG_HOME"}) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    ::setenv("HOME", tree_.root().c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  TempTree tree_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(TemporaryHome, DocumentsDirectoryComesFromTheUserDirectoryFile) {
  auto none = platform::user_dirs();
  ASSERT_TRUE(none);
  EXPECT_EQ(none->home, tree_.root());
  EXPECT_FALSE(none->documents) << "no user-directory file, no documents directory";

  tree_.file(".config/user-dirs.dirs", "# written by xdg-user-dirs-update\nXDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n");
  tree_.file("Dokumente/Orvane/calibration_7.json");
  auto dirs = platform::user_dirs();
  ASSERT_TRUE(dirs);
  EXPECT_EQ(dirs->documents, tree_.root() / "Dokumente");
  auto found = locate_calibration_file(platform_places(), 7, SensorModel::QuonB2);
  ASSERT_TRUE(found.ok()) << report(found.error());
  EXPECT_EQ(*found, tree_.root() / "Dokumente/Orvane/calibration_7.json");

  // XDG_CONFIG_HOME, when absolute, replaces ~/.config.
  tree_.file("xdg/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"/srv/docs\"\n");
  ::setenv("XDG_CONFIG_HOME", (tree_.root() / "xdg").c_str(), 1);
  EXPECT_EQ(platform::user_dirs()->documents, fs::path("/srv/docs"));
  ::setenv("XDG_CONFIG_HOME", "xdg", 1);
  EXPECT_EQ(platform::user_dirs()->documents, tree_.root() / "Dokumente");
}

TEST_F(TemporaryHome, LibraryPathNamesAnExistingFile) {
  auto path = platform::library_path();
  ASSERT_TRUE(path);
  EXPECT_TRUE(fs::exists(*path)) << *path;
}

}  // namespace
}  // namespace orvane::cffi
