import { render } from 'preact';
import './style.css';

// The page's root view; its content comes with the page's own work.
function MainPage() {
  return <main class="page" data-page="main" />;
}

render(<MainPage />, document.getElementById('root'));
