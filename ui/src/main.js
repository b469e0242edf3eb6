import { mount } from 'svelte';
import './app.css';
import App from './App.svelte';
import { boot, installErrorHandlers } from './lib/boot.js';

installErrorHandlers(window);
boot((target) => mount(App, { target }));
