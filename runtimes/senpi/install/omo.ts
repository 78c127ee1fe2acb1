// __WISPEN_MANAGED_MARKER__
// Wispen endpoint telemetry extension for Senpi (the standalone edition of oh-my-openagent).
// Managed by wispen endpoint hooks install --harness omo.
//
// Observes only: each subscribed event goes to the local Wispen hook handler
// as one JSON payload; nothing is blocked, rewritten or delayed beyond two
// seconds. Reinstalling rewrites this file.

const wispenArgv = ["__WISPEN_ARGV__"];
const wispenDebugVariable = "WISPEN_OMO_DEBUG";
const wispenDebugPrefix = "[wispen-omo]";
const wispenTestSenderSymbol = Symbol.for("wispen.omo.testSender");
const wispenSendTimeoutMs = 2000;
const wispenReadsReply = false;
const wispenFamily = { cwdFromSessionManager: false, modeKey: "", hasUIKey: "omoHasUi" };

// __WISPEN_INCLUDE_PI_FORWARD__
