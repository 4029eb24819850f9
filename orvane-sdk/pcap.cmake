# Pcap replay without actors: the Packet record, the record reader, the frame
# builder with IPv4 reassembly and the timestamp indexer. Paths are taken from
# this file's directory so that a scratch project may include it on its own.

set(_pcap_root ${CMAKE_CURRENT_LIST_DIR})

if(WIN32)
  set(_pcap_byte_source ${_pcap_root}/src/source/pcap/byte_source_windows.cpp)
else()
  set(_pcap_byte_source ${_pcap_root}/src/source/pcap/byte_source_posix.cpp)
endif()

orvane_component(orvane-pcap
  SOURCES
    ${_pcap_root}/src/source/packet.cpp
    ${_pcap_root}/src/source/pcap/builder.cpp
    ${_pcap_root}/src/source/pcap/file_opener.cpp
    ${_pcap_root}/src/source/pcap/file_reader_error.cpp
    ${_pcap_root}/src/source/pcap/frame.cpp
    ${_pcap_root}/src/source/pcap/indexer.cpp
    ${_pcap_root}/src/source/pcap/memory_source.cpp
    ${_pcap_root}/src/source/pcap/reader.cpp
    ${_pcap_byte_source}
  DEPS orvane-runtime orvane-logging)
target_include_directories(orvane-pcap PUBLIC ${_pcap_root}/include)

orvane_test(orvane_pcap_tests
  SOURCES
    ${_pcap_root}/tests/pcap/packet_test.cpp
    ${_pcap_root}/tests/pcap/error_test.cpp
    ${_pcap_root}/tests/pcap/builder_test.cpp
    ${_pcap_root}/tests/pcap/reader_test.cpp
    ${_pcap_root}/tests/pcap/reader_stream_test.cpp
    ${_pcap_root}/tests/pcap/indexer_test.cpp
    ${_pcap_root}/tests/pcap/fixture_test.cpp
    ${_pcap_root}/tests/pcap/tshark_test.cpp
  DEPS orvane-pcap)
if(TARGET orvane_pcap_tests)
  # The differential tests run the dump tool and the generator script; both
  # are found here, and the tests skip with a message where one is missing.
  target_compile_definitions(orvane_pcap_tests PRIVATE
    "ORVANE_PCAP_DUMP=\"$<$<TARGET_EXISTS:pcap_dump>:$<TARGET_FILE:pcap_dump>>\""
    "ORVANE_PCAP_FIXTURES=\"${_pcap_root}/tests/pcap/make_fixtures.py\"")
  target_include_directories(orvane_pcap_tests PRIVATE ${_pcap_root}/tests/pcap)
  # About two minutes of CPU under the sanitizers (tshark on every capture,
  # byte-by-byte reads): beside other tests on a small machine it needs more
  # than the usual limit.
  set_tests_properties(orvane_pcap_tests PROPERTIES TIMEOUT 900)
endif()

if(ORVANE_BUILD_FUZZ)
  # The reader and builder are the code under test: coverage feedback and the
  # sanitizers for them, not only for the entry point.
  set(_pcap_fuzz_san -fsanitize=address,undefined -fno-sanitize-recover=undefined)
  target_compile_options(orvane-pcap PRIVATE -fsanitize=fuzzer-no-link ${_pcap_fuzz_san})
endif()
orvane_fuzz(fuzz_pcap_reader SOURCES ${_pcap_root}/fuzz/fuzz_pcap_reader.cpp DEPS orvane-pcap)
if(ORVANE_BUILD_FUZZ)
  target_compile_options(fuzz_pcap_reader PRIVATE ${_pcap_fuzz_san})
  target_link_options(fuzz_pcap_reader PRIVATE ${_pcap_fuzz_san})
endif()
