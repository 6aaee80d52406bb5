// The one message catalogue of every page: Chinese first, English second.
// The language comes from the browser unless the person chose one with the
// switch; the choice is kept per browser.

import embed from './messages/embed.js';

const catalogue = {
  zh: {
    'lang.switch': 'English',
    'lang.switch.label': '切换到英文',
    'conn.connecting': '正在连接…',
    'conn.reconnecting': '网络中断，正在重新连接…',
    'conn.online': '已连接',
    'conn.failed': '无法连接服务器，请稍后再试',
    'talk.title': '在线客服',
    'talk.welcome': '您好！请问有什么可以帮您？',
    'talk.agent': '客服 {name} 为您服务',
    'talk.assigning': '正在为您分配客服…',
    'talk.noagent': '当前无客服在线',
    'talk.robotmode': '智能助手为您解答，需要人工服务时请点击回答中的“人工客服”。',
    'talk.mailmode': '客服暂时不在线，您的消息将通过邮件转达，我们会尽快回复。',
    'talk.leave.title': '给我们留言',
    'talk.leave.unavailable': '留言功能暂未开放，请稍后再来咨询。',
    'talk.leave.submit': '提交留言',
    'talk.leave.done': '留言已提交，我们会尽快与您联系。',
    'talk.input': '请输入消息，回车发送',
    'talk.input.label': '消息内容',
    'talk.send': '发送',
    'talk.send.label': '发送消息',
    'talk.emoji': '表情',
    'talk.emoji.label': '插入表情',
    'talk.picture.label': '发送图片',
    'talk.file.label': '发送文件',
    'talk.rate.label': '评价服务',
    'talk.rate.prompt': '请对本次服务进行评价（最高 5 星）',
    'talk.rate.star': '{n} 星',
    'talk.rate.thanks': '感谢您的评价：{n} 星',
    'talk.earlier': '查看更早的消息',
    'talk.earlier.none': '没有更早的消息了',
    'talk.typing': '对方正在输入…',
    'talk.retract': '撤回',
    'talk.retract.label': '撤回这条消息',
    'talk.retracted.me': '你撤回了一条消息',
    'talk.retracted.other': '对方撤回了一条消息',
    'talk.end': '结束对话',
    'talk.end.label': '结束本次对话',
    'talk.ended': '对话已结束。',
    'talk.ended.agent': '客服已结束本次对话。如需继续咨询，请开始新的对话。',
    'talk.restart': '开始新对话',
    'talk.left': '客服已离开，您的消息未能送达。请给我们留言，我们会尽快与您联系。',
    'talk.minimize.label': '收起聊天窗口',
    'talk.failed': '发送失败：{msg}',
    'talk.resend': '重新发送',
    'talk.toperson': '人工客服',
    'talk.linkview': '点击链接查看',
    'talk.image': '[图片]',
    'talk.file': '[文件] {name}',
    'talk.unsupported': '[{type} 消息]',
    'talk.missing': '缺少商户或配置编号，无法打开聊天窗口。',
    'talk.messages.label': '聊天记录',
    'wb.title': '客服工作台',
    'wb.login': '登录',
    'wb.username': '账号（邮箱）',
    'wb.password': '密码',
    'wb.login.submit': '登录',
    'wb.logout': '退出登录',
    'wb.online': '在线',
    'wb.busy': '忙碌',
    'wb.status.label': '切换在线 / 忙碌',
    'wb.visitors': '当前访客',
    'wb.visitors.empty': '暂无访客',
    'wb.visitor.left': '已离开',
    'wb.visitor.here': '在线',
    'wb.visitor.from': '来自 {url}',
    'wb.unread': '{n} 条未读',
    'wb.choose': '请选择一位访客',
    'wb.reply': '输入回复，回车发送',
    'wb.reply.label': '回复内容',
    'wb.send': '发送',
    'wb.transfer': '转接',
    'wb.transfer.label': '转接给其他客服',
    'wb.transfer.pick': '选择客服',
    'wb.transfer.none': '没有其他在线客服',
    'wb.transfer.done': '已转接给 {name}',
    'wb.close': '关闭对话',
    'wb.close.label': '关闭与该访客的对话',
    'wb.rate.label': '邀请评价',
    'wb.rate': '邀请评价',
    'wb.rate.sent': '已邀请访客评价',
    'wb.unavailable': '此功能暂未开放',
    'wb.canned.label': '常用回复',
    'wb.canned': '常用回复',
    'wb.canned.none': '知识库里还没有可用的回复',
    'wb.embed': '嵌入代码',
    'wb.embed.help': '把下面这段代码粘贴到网站页面的 </body> 之前：',
    'wb.embed.copy': '复制代码',
    'wb.embed.copied': '已复制',
    'wb.notify': '开启桌面通知',
    'wb.notify.on': '桌面通知已开启',
    'wb.newmsg': '{name}：{text}',
    'wb.back': '返回',
    'wb.back.label': '返回访客列表',
    'wb.welcome': '欢迎，{name}',
    'wb.handedover': '已由其他客服接待',
    'wb.handedby': '由 {name} 转接给您',
    'wb.leave.unread': '{n} 条未读留言',
    'reg.title': '商户注册',
    'reg.email': '邮箱（登录账号）',
    'reg.code': '邮箱验证码',
    'reg.getcode': '获取验证码',
    'reg.getcode.wait': '{n} 秒后重发',
    'reg.name': '公司名称',
    'reg.password': '密码（至少 6 位）',
    'reg.submit': '注册',
    'reg.done': '注册成功，请前往工作台登录。',
    'reg.tologin': '去登录',
    'reg.haveaccount': '已有账号？',
    'err.network': '网络异常，请稍后再试',
    'upload.sending': '正在发送 {name}',
    'upload.progress.label': '{name} 的发送进度',
    'upload.toolarge': '{name} 太大，无法发送',
  },
  en: {
    'lang.switch': '中文',
    'lang.switch.label': 'Switch to Chinese',
    'conn.connecting': 'Connecting…',
    'conn.reconnecting': 'Connection lost, reconnecting…',
    'conn.online': 'Connected',
    'conn.failed': 'Cannot reach the server, please try again later',
    'talk.title': 'Live chat',
    'talk.welcome': 'Hello! How can we help you?',
    'talk.agent': '{name} is here to help',
    'talk.assigning': 'Finding an agent for you…',
    'talk.noagent': 'No agent is online right now',
    'talk.robotmode': 'Our assistant answers first; choose “Talk to a person” in an answer to reach an agent.',
    'talk.mailmode': 'Our agents are away; your messages will be forwarded by e-mail and answered soon.',
    'talk.leave.title': 'Leave us a message',
    'talk.leave.unavailable': 'Leaving messages is not available yet; please come back later.',
    'talk.leave.submit': 'Send message',
    'talk.leave.done': 'Your message has been sent; we will get back to you soon.',
    'talk.input': 'Type a message, Enter to send',
    'talk.input.label': 'Message',
    'talk.send': 'Send',
    'talk.send.label': 'Send the message',
    'talk.emoji': 'Emoji',
    'talk.emoji.label': 'Insert an emoji',
    'talk.picture.label': 'Send a picture',
    'talk.file.label': 'Send a file',
    'talk.rate.label': 'Rate the service',
    'talk.rate.prompt': 'Please rate our service (5 stars at most)',
    'talk.rate.star': '{n} stars',
    'talk.rate.thanks': 'Thank you for your rating: {n} stars',
    'talk.earlier': 'Show earlier messages',
    'talk.earlier.none': 'No earlier messages',
    'talk.typing': 'The other side is typing…',
    'talk.retract': 'Retract',
    'talk.retract.label': 'Retract this message',
    'talk.retracted.me': 'You retracted a message',
    'talk.retracted.other': 'A message was retracted',
    'talk.end': 'End chat',
    'talk.end.label': 'End this conversation',
    'talk.ended': 'The conversation has ended.',
    'talk.ended.agent': 'The agent has ended this conversation. Start a new one if you need more help.',
    'talk.restart': 'Start a new conversation',
    'talk.left': 'The agents have left, so your message was not delivered. Leave us a message and we will get back to you.',
    'talk.minimize.label': 'Minimise the chat window',
    'talk.failed': 'Not sent: {msg}',
    'talk.resend': 'Send again',
    'talk.toperson': 'Talk to a person',
    'talk.linkview': 'Open the link',
    'talk.image': '[picture]',
    'talk.file': '[file] {name}',
    'talk.unsupported': '[{type} message]',
    'talk.missing': 'The tenant or configuration id is missing; the chat cannot open.',
    'talk.messages.label': 'Conversation',
    'wb.title': 'Agent workbench',
    'wb.login': 'Log in',
    'wb.username': 'Account (e-mail)',
    'wb.password': 'Password',
    'wb.login.submit': 'Log in',
    'wb.logout': 'Log out',
    'wb.online': 'Online',
    'wb.busy': 'Busy',
    'wb.status.label': 'Switch between online and busy',
    'wb.visitors': 'Visitors',
    'wb.visitors.empty': 'No visitors yet',
    'wb.visitor.left': 'left',
    'wb.visitor.here': 'online',
    'wb.visitor.from': 'from {url}',
    'wb.unread': '{n} unread',
    'wb.choose': 'Choose a visitor',
    'wb.reply': 'Type a reply, Enter to send',
    'wb.reply.label': 'Reply',
    'wb.send': 'Send',
    'wb.transfer': 'Hand over',
    'wb.transfer.label': 'Hand the visitor to another agent',
    'wb.transfer.pick': 'Choose an agent',
    'wb.transfer.none': 'No other agent is online',
    'wb.transfer.done': 'Handed over to {name}',
    'wb.close': 'Close',
    'wb.close.label': 'Close the conversation with this visitor',
    'wb.rate.label': 'Ask for a rating',
    'wb.rate': 'Ask for a rating',
    'wb.rate.sent': 'The visitor was asked for a rating',
    'wb.unavailable': 'Not available yet',
    'wb.canned.label': 'Canned replies',
    'wb.canned': 'Canned replies',
    'wb.canned.none': 'The knowledge base has no replies yet',
    'wb.embed': 'Embed code',
    'wb.embed.help': 'Paste this code into your site, just before </body>:',
    'wb.embed.copy': 'Copy code',
    'wb.embed.copied': 'Copied',
    'wb.notify': 'Turn on desktop notifications',
    'wb.notify.on': 'Desktop notifications are on',
    'wb.newmsg': '{name}: {text}',
    'wb.back': 'Back',
    'wb.back.label': 'Back to the visitor list',
    'wb.welcome': 'Welcome, {name}',
    'wb.handedover': 'Taken over by another agent',
    'wb.handedby': 'Handed over to you by {name}',
    'wb.leave.unread': '{n} unread leave messages',
    'reg.title': 'Sign up',
    'reg.email': 'E-mail (your log-in)',
    'reg.code': 'E-mail code',
    'reg.getcode': 'Send code',
    'reg.getcode.wait': 'Resend in {n} s',
    'reg.name': 'Company name',
    'reg.password': 'Password (6 characters or more)',
    'reg.submit': 'Sign up',
    'reg.done': 'You are signed up; log in to the workbench.',
    'reg.tologin': 'Log in',
    'reg.haveaccount': 'Have an account?',
    'err.network': 'Network trouble, please try again',
    'upload.sending': 'Sending {name}',
    'upload.progress.label': 'Progress of {name}',
    'upload.toolarge': '{name} is too large to send',
  },
};

for (const l of Object.keys(catalogue)) Object.assign(catalogue[l], embed[l]);

const KEY = 'velinor.lang';
const listeners = new Set();

function fromBrowser() {
  const langs = navigator.languages && navigator.languages.length ? navigator.languages : [navigator.language || 'zh'];
  for (const l of langs) {
    const base = String(l).toLowerCase().split('-')[0];
    if (catalogue[base]) return base;
  }
  return 'zh';
}

function stored() {
  try {
    return localStorage.getItem(KEY);
  } catch (e) {
    return null;
  }
}

let current = new URLSearchParams(location.search).get('lang') || stored() || fromBrowser();
if (!catalogue[current]) current = 'zh';
document.documentElement.lang = current === 'zh' ? 'zh-CN' : 'en';

export function lang() {
  return current;
}

// Whether the language is the person's own choice (kept from the switch).
export function chosenLang() {
  return stored() === current;
}

export function setLang(l) {
  if (!catalogue[l] || l === current) return;
  current = l;
  document.documentElement.lang = l === 'zh' ? 'zh-CN' : 'en';
  try {
    localStorage.setItem(KEY, l);
  } catch (e) {
    /* private mode: the choice lasts for this page */
  }
  listeners.forEach((f) => f(l));
}

export function toggleLang() {
  setLang(current === 'zh' ? 'en' : 'zh');
}

export function onLang(f) {
  listeners.add(f);
  return () => listeners.delete(f);
}

export function t(key, params) {
  let text = catalogue[current][key] ?? catalogue.zh[key] ?? key;
  if (params) text = text.replace(/\{(\w+)\}/g, (m, k) => (k in params ? String(params[k]) : m));
  return text;
}

export const languages = Object.keys(catalogue);

// Texts of parts loaded on first use (the back office) join the catalogue
// before anything of theirs is shown.
export function extend(messages) {
  for (const l in catalogue) Object.assign(catalogue[l], messages[l]);
}
