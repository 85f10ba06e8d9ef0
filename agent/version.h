// The agent's version, reported to the server with the camera's attributes.
#pragma once

namespace agent {

inline constexpr char kAgentVersion[] = "0.1.0";

}  // namespace agent
