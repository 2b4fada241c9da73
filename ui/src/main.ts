import { createApp } from 'vue';
import PrimeVue from 'primevue/config';
import ToastService from 'primevue/toastservice';
import ConfirmationService from 'primevue/confirmationservice';
import Tooltip from 'primevue/tooltip';
import '@fontsource-variable/inter/wght.css';
import 'primeicons/primeicons.css';
import './styles/base.css';
import App from './App.vue';
import { router } from './router';
import { MovritPreset } from './lib/preset';
import { applyTheme } from './lib/theme';
import { applyLanguage } from './lib/i18n';

applyTheme();
applyLanguage();

createApp(App)
  .use(PrimeVue, { theme: { preset: MovritPreset, options: { darkModeSelector: '[data-theme="dark"]' } } })
  .use(ToastService)
  .use(ConfirmationService)
  .directive('tooltip', Tooltip)
  .use(router)
  .mount('#app');
