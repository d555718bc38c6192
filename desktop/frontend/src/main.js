import { createApp } from 'vue';

import './style.css';
import { hasShell, useBackend } from './api.js';
import App from './App.vue';

async function start() {
  let preview = false;
  // Only a preview build carries the sample substitute; the shipped page without the
  // studio says that it is not connected instead of pretending to work.
  if (import.meta.env.MODE === 'preview' && !hasShell()) {
    const { createSubstitute } = await import('./preview/substitute.js');
    useBackend(createSubstitute());
    preview = true;
  }
  createApp(App, { preview }).mount('#app');
}

start();
