// __WISPEN_INCLUDE_SHARED__
// __WISPEN_INCLUDE_PI_FAMILY__

const wispenEvents = Object.freeze([
  "session_start",
  "session_shutdown",
  "input",
  "tool_call",
  "tool_result",
  "user_bash",
  "message_end",
]);

/**
 * Creates an instance and registers it with the runtime.
 * @param {WispenExtensionAPI} pi
 * @returns {{ subscribedEvents: string[] }}
 */
export function createWispenExtension(pi) {
  wispenSubscribe(pi, wispenEvents, async (name, event, _ctx, identity) => {
    await sendToWispen(wispenPayload(name, event, identity));
  });
  return { subscribedEvents: [...wispenEvents] };
}

/** @param {WispenExtensionAPI} pi */
export default function wispenExtension(pi) {
  createWispenExtension(pi);
}
