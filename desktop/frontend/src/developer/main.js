import { createApp } from 'vue';
import DeveloperApp from './DeveloperApp.vue';

createApp(DeveloperApp).mount('#app');
