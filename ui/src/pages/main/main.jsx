import { render } from 'preact';
import { ToastProvider } from '../../shared/toast.jsx';
import { MainRoot } from './root-view.jsx';
import './style.css';

render(
  <ToastProvider>
    <MainRoot />
  </ToastProvider>,
  document.getElementById('root'),
);
