// tapline-cli with -har between a Python HTTP client and server on one kept-alive connection: the HAR
// file is a complete document while the run goes on and after it, with an entry per request made and
// the files served as the decoded bodies, whether they came gzip-coded, chunked or both.
#include <signal.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/cli/cli_process.h"

namespace tapline::test {
namespace {

namespace fs = std::filesystem;

std::string Output(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buffer[4096];
  std::size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  pclose(p);
  return out;
}

TEST(HarEndToEnd, EveryRequestOfAKeptAliveConnectionIsAnEntryWithTheServedFileAsItsDecodedBody) {
  std::string pattern = (fs::temp_directory_path() / "tapline-har-XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const fs::path dir = pattern;
  const fs::path folder = dir / "site";
  fs::create_directory(folder);
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "line " + std::to_string(i) + ": caf\xC3\xA9 au lait\n";
  std::ofstream(folder / "a.txt", std::ios::binary) << text;
  std::ofstream(folder / "b.bin", std::ios::binary) << RandomBytes(50000, 7);
  std::ofstream(folder / "c.html", std::ios::binary) << "<html><body>" + text + "</body></html>";
  const std::string peer = "python3 " TAPLINE_TESTS_DIR "/har_peer.py ";

  FILE* server = popen((peer + "serve " + folder.string()).c_str(), "r");
  ASSERT_NE(server, nullptr);
  char portLine[32] = {};
  ASSERT_NE(fgets(portLine, sizeof portLine, server), nullptr);
  const std::string serverPort = std::to_string(std::atoi(portLine));
  const fs::path har = dir / "run.har";
  CliProcess cli({"127.0.0.1", serverPort, "0", "-detail", "Low", "-har", har.string()});
  const int port = cli.WaitForPort();
  ASSERT_GT(port, 0);
  const std::string paths = "/a.txt?gzip /b.bin?chunked /c.html?gzip,chunked /b.bin /missing";
  EXPECT_EQ(Output(peer + "fetch " + std::to_string(port) + " " + paths), "fetched\n");
  pclose(server);
  ASSERT_TRUE(cli.WaitForOutput(": Disconnected from Client\n")) << cli.Output();

  // While the relay still runs, and after its stop, the file holds the same complete document.
  const std::string check = peer + "check " + har.string() + " " + folder.string() + " http://127.0.0.1:" +
                            serverPort + " " + paths;
  EXPECT_EQ(Output(check), "ok\n");
  cli.Signal(SIGINT);
  EXPECT_EQ(cli.Wait(), 0);
  EXPECT_EQ(Output(check), "ok\n");
  EXPECT_EQ(fs::status(har).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}

}  // namespace
}  // namespace tapline::test
