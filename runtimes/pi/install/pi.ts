// __WISPEN_MANAGED_MARKER__
// Wispen endpoint telemetry extension for Pi.
// Managed by wispen endpoint hooks install --harness pi.
//
// Observes only: each subscribed event goes to the local Wispen hook handler
// as one JSON payload; nothing is blocked, rewritten or delayed beyond two
// seconds. Reinstalling rewrites this file.

const wispenArgv = ["__WISPEN_ARGV__"];
const wispenDebugVariable = "WISPEN_PI_DEBUG";
const wispenDebugPrefix = "[wispen-pi]";
const wispenTestSenderSymbol = Symbol.for("wispen.pi.testSender");
const wispenSendTimeoutMs = 2000;
const wispenReadsReply = false;
const wispenFamily = { cwdFromSessionManager: true, modeKey: "piMode", hasUIKey: "" };

// __WISPEN_INCLUDE_PI_FORWARD__
