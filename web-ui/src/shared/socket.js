// The page's live connection at /ws. It learns its client id from the "join"
// frame, reconnects with growing back-off after any loss, and treats a silent
// line (no frame for well over two keep-alive periods) as lost.

const KEEPALIVE_GRACE_MS = 35000;

export class LiveSocket {
  constructor({ onJoin, onFrame, onState, url } = {}) {
    this.onJoin = onJoin || (() => {});
    this.onFrame = onFrame || (() => {});
    this.onState = onState || (() => {});
    this.url = url || (location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host + '/ws';
    this.ws = null;
    this.clientId = '';
    this.attempt = 0;
    this.stopped = false;
    this.retryTimer = null;
    this.watchdog = null;
    this.lastTyping = 0;
    this.onOnline = () => this.reconnectNow();
    window.addEventListener('online', this.onOnline);
  }

  start() {
    this.stopped = false;
    // Again after a stop (a new conversation on a page that ended one).
    window.addEventListener('online', this.onOnline);
    this.open();
  }

  open() {
    clearTimeout(this.retryTimer);
    this.onState(this.attempt ? 'reconnecting' : 'connecting');
    let ws;
    try {
      ws = new WebSocket(this.url);
    } catch (e) {
      this.scheduleRetry();
      return;
    }
    this.ws = ws;
    ws.onmessage = (e) => {
      this.feedWatchdog();
      let frame;
      try {
        frame = JSON.parse(e.data);
      } catch (err) {
        return;
      }
      if (!frame || typeof frame !== 'object') return;
      if (frame.type === 'ping') return;
      if (frame.type === 'join' && !this.clientIdFor(ws)) {
        ws.velinorClientId = frame.clientid;
        this.clientId = frame.clientid;
        this.attempt = 0;
        this.onJoin(frame.clientid);
        return;
      }
      this.onFrame(frame);
    };
    ws.onopen = () => this.feedWatchdog();
    ws.onclose = () => {
      if (this.ws !== ws) return;
      this.ws = null;
      this.clientId = '';
      clearTimeout(this.watchdog);
      if (!this.stopped) this.scheduleRetry();
    };
  }

  clientIdFor(ws) {
    return ws.velinorClientId || '';
  }

  feedWatchdog() {
    clearTimeout(this.watchdog);
    this.watchdog = setTimeout(() => this.drop(), KEEPALIVE_GRACE_MS);
  }

  // Closes the current line; the close handler schedules the next attempt.
  drop() {
    if (this.ws) this.ws.close();
  }

  scheduleRetry() {
    this.onState('reconnecting');
    const base = Math.min(15000, 1000 * 2 ** this.attempt);
    this.attempt += 1;
    this.retryTimer = setTimeout(() => this.open(), base / 2 + Math.random() * base / 2);
  }

  reconnectNow() {
    if (this.stopped || (this.ws && this.ws.readyState === WebSocket.OPEN)) return;
    this.attempt = 0;
    if (this.ws) this.ws.close();
    else this.open();
  }

  get connected() {
    return !!(this.ws && this.ws.readyState === WebSocket.OPEN && this.clientId);
  }

  send(type, message) {
    if (!this.connected) return false;
    this.ws.send(JSON.stringify({ type, message: typeof message === 'string' ? message : JSON.stringify(message) }));
    return true;
  }

  // Typing notices go out at most every two seconds: the server limits
  // frames per connection, and the other side shows the notice for longer.
  // A notice held back is sent when the two seconds are over, so the other
  // side sees the latest typing, unless the message went out meanwhile.
  typing(notice) {
    const wait = this.lastTyping + 2000 - Date.now();
    if (wait <= 0) {
      this.lastTyping = Date.now();
      this.send('inputing', notice);
    } else if (!this.typingTimer) {
      this.typingTimer = setTimeout(() => {
        this.typingTimer = null;
        this.typing(notice);
      }, wait);
    }
  }

  cancelTyping() {
    clearTimeout(this.typingTimer);
    this.typingTimer = null;
  }

  stop() {
    this.stopped = true;
    clearTimeout(this.retryTimer);
    clearTimeout(this.watchdog);
    window.removeEventListener('online', this.onOnline);
    if (this.ws) this.ws.close();
    this.ws = null;
  }
}
