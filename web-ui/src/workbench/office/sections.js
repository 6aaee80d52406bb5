// The back office's pages, each loaded when first opened (load), and their texts,
// which join the catalogue as soon as this list arrives.
import { extend } from '../../shared/i18n.js';
import messages from './messages.js';
import './office.css';

extend(messages);

export const sections = [
  { id: 'configs', label: 'of.configs', load: () => import('./ConfigsPage.vue') },
  { id: 'knowledge', label: 'of.knowledge', load: () => import('./KnowledgePage.vue') },
  { id: 'quick', label: 'of.quick', load: () => import('./QuickPage.vue') },
  { id: 'leave', label: 'of.leave', load: () => import('./LeavePage.vue') },
  { id: 'visitors', label: 'of.visitors', load: () => import('./VisitorsPage.vue') },
  { id: 'records', label: 'of.records', load: () => import('./RecordsPage.vue') },
  // Its chart library comes with it: nothing of it is fetched before the page is opened.
  { id: 'stats', label: 'of.stats', load: () => import('./StatsPage.vue') },
  // The server refuses these actions to plain agents as well; the page is
  // hidden from them so as not to offer what cannot be done.
  { id: 'accounts', label: 'of.accounts', owner: true, load: () => import('./AccountsPage.vue') },
  { id: 'auth', label: 'of.auth', load: () => import('./AuthenticationPage.vue') },
  { id: 'notices', label: 'of.notices', load: () => import('./NoticesPage.vue') },
  { id: 'feedback', label: 'of.feedback', load: () => import('./FeedbackPage.vue') },
];
