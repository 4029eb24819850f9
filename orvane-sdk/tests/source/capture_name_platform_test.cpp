// Which configured file names count as captures: the last component of the
// path, taken by the path rules of the platform the library runs on, must
// have the extension "pcap".
#include <gtest/gtest.h>

#include "orvane/source_manager/source_manager.hpp"

namespace orvane {
namespace {

TEST(CaptureName, TheLastComponentByThePlatformsPathRulesDecides) {
  struct Case {
    const char* path;
    bool accepted;
  };
  const Case cases[] = {
      {"a.pcap", true},     {"dir/a.b.pcap", true}, {"a.PCAP", false}, {"a.pcapng", false},
      {".pcap", false},     {"dir/.pcap", false},   {"a", false},      {"..", false},
      {"dir.pcap/a", false}, {"x/y/z.pcap", true},
#ifdef _WIN32
      {"dir\\.pcap", false}, {"dir.pcap\\a", false}, {"C:\\x\\z.pcap", true},
      // A drive letter without a separator: the component after the colon
      // names a file in that drive's current folder.
      {"C:.pcap", false},
      {"C:a.pcap", true},
      {"C:dir\\.pcap", false},
#endif
  };
  for (const auto& c : cases) EXPECT_EQ(has_pcap_extension(c.path), c.accepted) << c.path;
}

}  // namespace
}  // namespace orvane
