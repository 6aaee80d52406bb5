import { createApp } from 'vue';
import RegisterApp from './RegisterApp.vue';

createApp(RegisterApp).mount('#app');
