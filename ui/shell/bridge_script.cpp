// The page API script, generated per launch around the bridge key.
#include "ui/shell/bridge_script.h"

namespace zelmor::ui {

namespace {

// Everything the page could replace later (JSON.stringify, bind, the channel) is taken before any
// page script runs.
constexpr std::string_view script_head = R"JS((function () {
  'use strict';
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers[')JS";

// Closes the channel-name literal. Without that handler the script returns before defining
// __ZELMOR__. The text ends inside the opening quote of the key literal.
constexpr std::string_view script_middle = R"JS('];
  if (!channel) return;
  var post = channel.postMessage.bind(channel);
  var stringify = JSON.stringify;
  var parse = JSON.parse;
  var hasOwn = Object.prototype.hasOwnProperty;
  var key = ')JS";

// invoke sends undefined arguments as '{}', rejects when stringify throws, and sends 'null' when
// stringify yields no string. An object reply with its own err rejects with that err; otherwise
// the promise resolves to reply.ok, or to undefined for a non-object reply. Clicks climb to the
// nearest anchor, and only http, https, mailto or tel links with target _blank go to
// plugin:shell|open.
constexpr std::string_view script_tail = R"JS(';
  function invoke(cmd, args) {
    var body;
    try {
      body = args === undefined ? '{}' : stringify(args);
    } catch (error) {
      return Promise.reject(String(error));
    }
    if (typeof body !== 'string') body = 'null';
    // The answer arrives as JSON text: objects handed across the process boundary lose their key order.
    return post([key, String(cmd), body]).then(function (text) {
      var reply = typeof text === 'string' ? parse(text) : text;
      if (reply !== null && typeof reply === 'object' && hasOwn.call(reply, 'err')) throw reply.err;
      return reply !== null && typeof reply === 'object' ? reply.ok : undefined;
    });
  }
  var api = Object.freeze({ core: Object.freeze({ invoke: invoke }) });
  Object.defineProperty(window, '__ZELMOR__', { value: api, writable: false, configurable: false, enumerable: true });

  var openable = /^(https?:\/\/|mailto:|tel:)/;
  document.addEventListener('click', function (event) {
    var body = document.body;
    var node = event.target;
    if (!body || !node || !body.contains(node)) return;
    while (node && node !== document && !(node.nodeType === 1 && node.localName === 'a')) node = node.parentNode;
    if (!node || node === document) return;
    var href = node.href;
    if (typeof href !== 'string' || href === '' || !openable.test(href) || node.target !== '_blank') return;
    event.preventDefault();
    invoke('plugin:shell|open', { path: href }).catch(function () {});
  });
})();
)JS";

}  // namespace

std::string bridge_script(std::string_view key) {
    std::string source;
    // Each key byte grows to four characters, \xHH, hence four times the key size.
    source.reserve(script_head.size() + script_middle.size() + script_tail.size() + 4 * key.size() + 16);
    // The channel name is appended as it is, between the two quotes of handlers['...'].
    source.append(script_head).append(bridge_channel).append(script_middle);
    // Every byte of the key as an escape, so no key text can end the literal early.
    constexpr char digits[] = "0123456789abcdef";
    for (unsigned char c : key) {
        source.append("\\x");
        // Byte 0x27, a quote, becomes \x27: c >> 4 is 2 and c & 15 is 7.
        source.push_back(digits[c >> 4]);
        source.push_back(digits[c & 15]);
    }
    source.append(script_tail);
    return source;
}

}  // namespace zelmor::ui
