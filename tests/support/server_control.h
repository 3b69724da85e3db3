// Test support: the real server driven as its user drives it. Started and
// waited for, told things with dmsctl, stopped; its database read beside it
// (read-only), and its content directory asked over HTTP. For process tests,
// which run in a private network namespace.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace dmstest {

// The control socket of the installation's server.
std::string ControlSocketPath(const Installation& inst);

// Starts the installation's server and waits until its control socket and
// its database are there; false (with a test failure) when it did not get
// there in time.
bool StartAndWait(const Installation& inst, Process* server);

// Runs dmsctl with args; its exit code, and its output in *out.
int Ctl(const Installation& inst, std::vector<std::string> args, std::string* out = nullptr);

// dmsctl stop, and the server's end with exit code 0 (test failures otherwise).
void StopWithCtl(const Installation& inst, Process* server);

// The first column of every row of a query on the server's database, with
// at most one parameter (bound when the statement has a placeholder).
std::vector<std::string> DatabaseColumn(const Installation& inst, const std::string& sql,
                                        const std::string& param = "");

// A SOAP request to the server at port: action of service
// ("ContentDirectory", "ConnectionManager") with the argument elements.
std::string SoapRequest(uint16_t port, const std::string& service, const std::string& action,
                        const std::string& args);

// The text with the five predefined XML entities replaced: a Result's DIDL-Lite,
// and the texts inside it, read back.
std::string XmlUnescaped(std::string text);

// The argument elements of a Browse and of a Search.
std::string BrowseArguments(const std::string& object_id, const std::string& flag,
                            const std::string& filter);
std::string SearchArguments(const std::string& criteria, const std::string& filter);

}  // namespace dmstest
