// The workbench's conversation side on a phone: the visitor list, then one
// conversation at a time.
import { createApp } from 'vue';
import WorkbenchApp from './WorkbenchApp.vue';

createApp(WorkbenchApp, { mobile: true }).mount('#app');
