// The shell of the simulated camera: the few commands the tool issues are
// emulated on the root; nothing runs on the host.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <utility>

#include "platform/output.h"

namespace platform::sim {

class Shell {
 public:
  // Erases every good block of camera device DEVICE (an absolute path under
  // the root): flash_erase's exit status.
  using FlashErase = std::function<int(const std::string& device)>;

  Shell(std::string root, Stream& err, FlashErase flash_erase)
      : root_(std::move(root)), err_(err), flash_erase_(std::move(flash_erase)) {}

  // The output and status of one command.
  struct Result {
    std::string output;
    int status = 0;
    bool restart = false;  // a reboot was carried out
  };
  // Emulates `command`; its diagnostics go to the error stream. `statuses`:
  // first words whose commands are not carried out but give that status.
  Result run(const std::string& command, const std::map<std::string, int>& statuses);

 private:
  std::string root_;
  Stream& err_;
  FlashErase flash_erase_;
};

}  // namespace platform::sim
