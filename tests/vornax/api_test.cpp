// The api command's options and the API job's own texts and set-up; the
// routes themselves are driven through curl in tests/e2e/api_test.cpp.
#include "vornax/api.hpp"

#include <gtest/gtest.h>

#include "platform/http/mux.hpp"
#include "support/recorder.hpp"
#include "vornax/commands.hpp"
#include "vornax/http_server.hpp"
#include "vornax/metrics.hpp"

using vornax::APIHost;

namespace {

TEST(ApiOptions, ValuesAndErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string error;  // empty: parses
    std::string goString;
  };
  const Case cases[] = {
      {{}, "", "API {Address: \"localhost\", port: 7333, IPversion: 0, UseTLS: false}"},
      {{"-a", "::1", "-p", "8080", "-6"}, "", "API {Address: \"::1\", port: 8080, IPversion: 6, UseTLS: false}"},
      // The identity options are kept, but the endpoint stays clear text.
      {{"-self", "-cert", "/nonexistent", "-key", "/nonexistent"}, "",
       "API {Address: \"localhost\", port: 7333, IPversion: 0, UseTLS: false}"},
      {{"-4", "-6"}, "specify IPv4 or IPv6 but not both", ""},
      {{"-s", "1G"}, "flag provided but not defined: -s", ""},
      {{"-dir", "/"}, "flag provided but not defined: -dir", ""},
      {{"-h"}, "flag: help requested", ""},
      {{"/x"}, "command not found: /x", ""},
  };
  for (const auto& c : cases) {
    auto args = c.args;
    args.insert(args.begin(), "api");
    auto jobs = vornax::ParseCommands(args, nullptr);
    std::string line = ::testing::PrintToString(c.args);
    if (!c.error.empty()) {
      ASSERT_FALSE(jobs) << line;
      EXPECT_EQ(jobs.error().message(), c.error) << line;
      continue;
    }
    ASSERT_TRUE(jobs) << line << jobs.error().message();
    ASSERT_EQ(jobs->size(), 1u);
    auto* api = dynamic_cast<APIHost*>(jobs->front().get());
    ASSERT_NE(api, nullptr);
    EXPECT_EQ(api->GoString(), c.goString) << line;
    EXPECT_EQ(api->Server, nullptr);
  }
  // The api command is the one command that the API itself does not run.
  std::vector<vornax::Command> commands;
  ASSERT_TRUE(vornax::ParseCommands({"ap", "-p", "1"}, nullptr, &commands));
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].Name, "api");
  EXPECT_FALSE(commands[0].FromAPI);
}

TEST(ApiJob, TextsAndSetUp) {
  auto p = vornax::NewHostParameters();
  p->Host = "::1";
  p->Port = 9000;
  APIHost alone(p, nullptr);
  EXPECT_EQ(alone.PrintString(false), "API [::1]:9000");
  EXPECT_EQ(alone.GetTarget(), "server ::1:9000 (IP version: 0)");
  p->Host = "localhost";
  EXPECT_EQ(alone.PrintString(true), "API localhost:9000");

  // A server without a route table cannot carry the API.
  vornax::JobHTTPServer bare(p);
  APIHost attachedToBare(p, &bare);
  vornax::Metrics record;
  EXPECT_EQ(attachedToBare.Init(&record).message(), "API: no Mux in server");
}

TEST(ApiJob, HelpTextHoldsEveryRouteInOrder) {
  const std::string& help = vornax::APIDocumentation;
  EXPECT_EQ(help.size(), 900u);
  size_t at = 0;
  for (const char* item :
       {"# Vornax API (draft)\n", "minimalist REST API above HTTP", "`server` command", "/api/v1.",
        "HTTP GET requests only", "### `/api/v1/run?args=...`\n", "args=get%20https://", "### `/api/v1/headers`\n",
        "### `/api/v1/version`\n", "### `/api/v1/ip`\n", "### `/api/v1/time`\n", "### `/api/v1/time/unix`\n",
        "1 January 1970 UTC", "### `/api/v1/help` and `/api/`\n", "return this help text\n"}) {
    size_t found = help.find(item, at);
    ASSERT_NE(found, std::string::npos) << item;
    at = found + 1;
  }
}

TEST(ApiJob, ServerWithApiRoutesItAndKeepsItsOwnRoutes) {
  auto jobs = vornax::ParseCommands({"server", "-a", "127.0.0.1", "-api"}, nullptr);
  ASSERT_TRUE(jobs);
  auto server = std::dynamic_pointer_cast<vornax::JobHTTPServer>(jobs->front());
  ASSERT_TRUE(server);
  vornax::Metrics record;
  ASSERT_FALSE(server->Init(&record));
  ASSERT_TRUE(server->api);
  EXPECT_EQ(server->api->Server, server.get());
  EXPECT_EQ(server->api->Parameters, server->Parameters);
  // The routes as Init left them (Handler() would build a fresh table).
  auto chain = server->Mux->Handler();
  struct Case {
    std::string target;
    int status;
    std::string bodyStart;
  };
  const Case cases[] = {
      {"/api/v1/version", 200, "API version 1.0\n"},
      {"/api/v1/ip", 200, "127.0.0.1:40000\n"},
      {"/api/whatever", 200, "# Vornax API (draft)\n"},
      {"/api/v1/nothing", 404, "unknown API command\n"},
      {"/1k", 200, ""},
  };
  for (const auto& c : cases) {
    auto r = testsupport::NewRequest("GET", c.target);
    r.RemoteAddr = "127.0.0.1:40000";
    auto rec = testsupport::Serve(chain, r);
    EXPECT_EQ(rec.Code, c.status) << c.target;
    EXPECT_EQ(rec.Body.substr(0, c.bodyStart.size()), c.bodyStart) << c.target;
  }
}

TEST(ApiRun, AnswersRequestsAddressedToTheEndpointsOwnNames) {
  // The names a run request may use: the listening name among them, each
  // with or without a port, in any case.
  struct Case {
    std::string listenHost;
    std::string host;
    int status;
  };
  const Case cases[] = {
      {"bench.example", "bench.example:7333", 400},
      {"bench.example", "BENCH.example", 400},
      {"", "bench.example:7333", 403},
      {"bench.example", "bench.example.rebind.example", 403},
      {"bench.example", "", 403},
      {"", "[fe80::1]:7333", 400},
      {"", "[bench.example]:7333", 403},
  };
  for (const auto& c : cases) {
    // Without args: an accepted request gets as far as the missing parameter.
    auto r = testsupport::NewRequest("GET", "/run");
    r.Url.Path = "run";  // as the route leaves it
    r.Host = c.host;
    auto handler = [&](platform::http::ResponseWriter& w, platform::http::Request& req) {
      return vornax::apiHandler(w, req, c.listenHost);
    };
    auto rec = testsupport::Serve(handler, r);
    EXPECT_EQ(rec.Code, c.status) << c.listenHost << " " << c.host << ": " << rec.Body;
  }
}

}  // namespace
