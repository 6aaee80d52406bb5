import { createApp } from 'vue';
import WorkbenchApp from './WorkbenchApp.vue';

createApp(WorkbenchApp, { mobile: false }).mount('#app');
