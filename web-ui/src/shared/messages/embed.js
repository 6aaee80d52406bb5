// The embed script's part of the message catalogue (kept apart so the embed
// script carries only these few texts; i18n.js merges it into the whole).
export default {
  zh: {
    'embed.open': '在线客服',
    'embed.open.label': '打开在线客服',
    'embed.close.label': '关闭在线客服',
    'embed.unread': '{n} 条未读消息',
  },
  en: {
    'embed.open': 'Chat',
    'embed.open.label': 'Open the live chat',
    'embed.close.label': 'Close the live chat',
    'embed.unread': '{n} unread messages',
  },
};
