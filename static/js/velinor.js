// Placeholder page script: opens the live connection and shows what arrives.
(function () {
  var status = document.getElementById('status');
  var log = document.getElementById('log');
  function show(text) {
    var li = document.createElement('li');
    li.textContent = text;
    log.appendChild(li);
  }
  var proto = location.protocol === 'https:' ? 'wss://' : 'ws://';
  var ws = new WebSocket(proto + location.host + '/ws');
  ws.onopen = function () { status.textContent = '已连接'; };
  ws.onclose = function () { status.textContent = '连接已断开'; };
  ws.onmessage = function (e) {
    var m = JSON.parse(e.data);
    if (m.type === 'join') window.velinorClientId = m.clientid;
    show(m.type + ': ' + m.message);
  };
})();
