// The command bridge. The shell wraps this text in one function together with the engine's
// qwebchannel.js, so QWebChannel stays out of the page's globals. Runs before any page script.
var transport = window.qt && window.qt.webChannelTransport;
var pending = {};
var prefix = Math.random().toString(36).slice(2) + '-';
var seq = 0;
var host = null;
var waiting = [];

// A reply for an id of an earlier document never finds its promise here.
function settle(id, ok, payload) {
  var p = pending[id];
  if (!p) return;
  delete pending[id];
  if (!ok) {
    p.reject(String(payload));
    return;
  }
  var value;
  try {
    value = JSON.parse(payload);
  } catch (e) {
    p.reject('invalid reply: ' + e.message);
    return;
  }
  p.resolve(value);
}

if (transport) {
  new QWebChannel(transport, function (channel) {
    host = channel.objects.vellorHost;
    host.reply.connect(settle);
    var queued = waiting;
    waiting = null;
    for (var i = 0; i < queued.length; i++) queued[i]();
  });
}

function sendCommand(name, args) {
  return new Promise(function (resolve, reject) {
    if (typeof name !== 'string') {
      reject('the command name must be a text');
      return;
    }
    var text;
    try {
      text = JSON.stringify(args === undefined ? {} : args);
    } catch (e) {
      reject('the arguments cannot be sent: ' + e.message);
      return;
    }
    if (text === undefined) text = 'null';
    if (!transport) {
      reject('the command bridge is not available in this page');
      return;
    }
    var id = prefix + ++seq;
    pending[id] = { resolve: resolve, reject: reject };
    var send = function () {
      host.invoke(name, text, id);
    };
    if (waiting) waiting.push(send);
    else send();
  });
}

Object.defineProperty(window, '__HOST_BRIDGE__', {
  value: Object.freeze({ sendCommand: sendCommand }),
  enumerable: false,
  configurable: false,
  writable: false,
});
