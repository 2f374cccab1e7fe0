// The page side of the IPC bridge. It runs before any script of the page, so
// it captures the message handler and JSON functions first; the object it
// defines is frozen and cannot be replaced by the page.
#include <nlohmann/json.hpp>
#include <string>

#include "shell/bridge.h"
#include "shell/bridge_answers.h"

namespace velmora::shell {

namespace {

// The script does nothing where __VL__ exists or the message handler is missing. invoke sends both
// outcomes of post through unpack, because the envelope comes as the error of a rejection. fetched
// uses one decoder with stream set on all but the last piece, so a UTF-8 character cut by a piece
// boundary is joined again. listen stores its callback before calling the native side, so an event
// sent ahead of the reply still finds it. dispatch rethrows a listener's exception from a timer,
// so the remaining listeners still run.
constexpr std::string_view kScript = R"JS((function () {
  "use strict";
  if (Object.prototype.hasOwnProperty.call(window, "__VL__")) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.@HANDLER@;
  if (!channel) return;
  var post = channel.postMessage.bind(channel);
  var TOKEN = @TOKEN@;
  var LABEL = @LABEL@;
  var parse = JSON.parse, stringify = JSON.stringify, btoa = window.btoa.bind(window);
  var apply = Reflect.apply, fetchAnswer = window.fetch.bind(window), Decoder = window.TextDecoder;
  var bytesOf = Response.prototype.arrayBuffer, decode = Decoder.prototype.decode;
  var join = Array.prototype.join;
  var ANSWERS = @ANSWERS@;
  var NO_ANSWER = "IPC failed: the native side gave no answer";
  var listeners = new Map();
  var nextId = 1;

  // Typed arrays do not survive the message handler's copy; bytes travel as
  // base64 text.
  function toBase64(bytes) {
    var text = "";
    for (var i = 0; i < bytes.length; i += 0x8000) {
      text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return btoa(text);
  }

  function invoke(cmd, args) {
    if (typeof cmd !== "string" || cmd === "") {
      return Promise.reject("invoke: the command name must be a non-empty string");
    }
    var message = { t: TOKEN, c: cmd };
    if (args instanceof ArrayBuffer) {
      message.b = toBase64(new Uint8Array(args));
    } else if (ArrayBuffer.isView(args)) {
      message.b = toBase64(new Uint8Array(args.buffer, args.byteOffset, args.byteLength));
    } else {
      try {
        message.a = stringify(args === undefined || args === null ? {} : args);
      } catch (e) {
        return Promise.reject("invoke: the arguments are not JSON: " + String(e));
      }
      if (typeof message.a !== "string") message.a = "{}";
    }
    return post(message).then(unpack, function (e) { return unpack(e && e.message); });
  }

  // The native side answers with the text of the reply's error, an envelope
  // {"ok": true|false, "v": value}, or for a large value {"ok": ..., "f":
  // name, "p": pieces}, the value's text then waiting under that name;
  // anything else is no answer of ours.
  function unpack(text) {
    var reply = null;
    if (typeof text === "string") {
      try { reply = parse(text); } catch (e) { reply = null; }
    }
    if (reply === null || typeof reply !== "object" || typeof reply.ok !== "boolean") {
      throw NO_ANSWER;
    }
    if (typeof reply.f === "string") return fetched(reply.ok, reply.f, reply.p);
    if (reply.ok) return reply.v;
    throw reply.v;
  }

  // The pieces in turn, the next one asked for as soon as the one before
  // has begun to arrive, each decoded as it comes: another call's answer
  // never waits for more than two pieces, and the page never stops for the
  // whole text at once; only the parse of the value does.
  function fetched(ok, name, count) {
    var decoder = new Decoder(), pieces = [];
    function ask(k) {
      return fetchAnswer(ANSWERS + name + "/" + k, { cache: "no-store" }).then(function (response) {
        if (!response.ok) throw NO_ANSWER;
        return response;
      });
    }
    function piece(k, asked) {
      return asked.then(function (response) {
        var last = k + 1 >= count;
        var next = last ? null : ask(k + 1);
        // A failed piece leaves its successor's failure unheard.
        if (next) next.catch(function () {});
        return apply(bytesOf, response, []).then(function (bytes) {
          pieces[k] = apply(decode, decoder, [bytes, { stream: !last }]);
          return last ? apply(join, pieces, [""]) : piece(k + 1, next);
        });
      });
    }
    return piece(0, ask(0)).then(function (text) {
      try { return { value: parse(text) }; } catch (e) { throw NO_ANSWER; }
    }, function () { throw NO_ANSWER; }).then(function (answer) {
      if (ok) return answer.value;
      throw answer.value;
    });
  }

  function unlisten(event, id) {
    listeners.delete(id);
    return invoke("plugin:event|unlisten", { event: event, eventId: id });
  }

  function listen(event, callback) {
    if (typeof callback !== "function") {
      return Promise.reject("listen: the handler must be a function");
    }
    var id = nextId++;
    listeners.set(id, { event: event, callback: callback });
    return invoke("plugin:event|listen", { event: event, handler: id }).then(
      function () { return function () { return unlisten(event, id); }; },
      function (e) { listeners.delete(id); throw e; });
  }

  function emit(event, payload) {
    return invoke("plugin:event|emit", { event: event, payload: payload === undefined ? null : payload });
  }

  function emitTo(label, event, payload) {
    return invoke("plugin:event|emit_to",
      { target: label, event: event, payload: payload === undefined ? null : payload });
  }

  function dispatch(event, payload) {
    listeners.forEach(function (entry, id) {
      if (entry.event !== event) return;
      try {
        entry.callback({ event: event, id: id, payload: payload });
      } catch (e) {
        setTimeout(function () { throw e; }, 0);
      }
    });
  }

  var api = { invoke: invoke, listen: listen, unlisten: unlisten, emit: emit, emitTo: emitTo,
              label: LABEL };
  Object.defineProperty(api, "__dispatch", { value: dispatch });
  Object.freeze(api);
  Object.defineProperty(window, "__VL__", { value: api, enumerable: false, configurable: false,
                                            writable: false });
})();
)JS";

// Replaces each occurrence in place, left to right. The text in what must not be empty: find would
// match at every position and the loop would not end.
void replace_all(std::string& text, std::string_view what, std::string_view with) {
    // The search goes on behind the inserted text, so a replacement that itself contains the
    // searched text is not expanded again and cannot keep the loop running.
    for (std::size_t at = text.find(what); at != std::string::npos;
         at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
}

}  // namespace

// Fills the placeholders in a fresh copy of the script. Values that become JavaScript strings go
// through dump, which adds quotes and escapes, so a quotation mark in a label cannot end the
// literal early.
std::string bridge_script(std::string_view token, std::string_view label) {
    using nlohmann::json;
    std::string script(kScript);
    // The handler name goes in bare, because it follows a dot: vl gives handlers.vl. It therefore
    // has to be a valid JavaScript property name.
    replace_all(script, "@HANDLER@", kBridgeHandlerName);
    replace_all(script, "@ANSWERS@", json(std::string(kAnswerPath)).dump());
    replace_all(script, "@TOKEN@", json(std::string(token)).dump());
    // The label goes in last, so a label that contains another placeholder's text, such as
    // @TOKEN@, keeps it instead of receiving the token. The replace handler turns invalid UTF-8
    // into U+FFFD, where dump would throw by default.
    replace_all(script, "@LABEL@",
                json(std::string(label)).dump(-1, ' ', false, json::error_handler_t::replace));
    return script;
}

// json_text goes in unparsed, so it must already be one complete JSON value; broken text makes the
// page's parse fail and the call reject with NO_ANSWER. With ok false and the text "gone" in
// quotes, the result is {"ok":false,"v":"gone"}.
std::string reply_envelope(bool ok, std::string_view json_text) {
    std::string out;
    out.reserve(json_text.size() + 16);
    out += ok ? R"({"ok":true,"v":)" : R"({"ok":false,"v":)";
    // An empty text would leave nothing after the colon, which is not JSON; with null in its
    // place, a successful call without a result resolves with null.
    out += json_text.empty() ? std::string_view("null") : json_text;
    out += '}';
    return out;
}

// unpack knows this form by the string under f. A 9 MiB answer has three pieces, so the name ab
// gives {"ok":true,"f":"ab","p":3} and requests for ab/0 to ab/2. The count must be the one keep
// returned: with fewer the page would end up with cut text, with more it would ask after the
// answer was erased.
std::string named_reply_envelope(bool ok, std::string_view name, std::size_t pieces) {
    std::string out = ok ? R"({"ok":true,"f":)" : R"({"ok":false,"f":)";
    out += nlohmann::json(std::string(name)).dump();
    out += R"(,"p":)";
    out += std::to_string(pieces);
    out += '}';
    return out;
}

}  // namespace velmora::shell
