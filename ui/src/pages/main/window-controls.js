// The title bar's window operations on the page's own window. A refused or
// failed operation changes nothing and shows nothing.
import { createLogger, invokeCommand } from '../../shared/logger.js';

function errorText(error) {
  return error instanceof Error ? error.message : String(error);
}

export function createWindowControls({ invoke = invokeCommand, logger = createLogger('TitleBar') } = {}) {
  const run = async (command) => {
    try {
      return await invoke(command);
    } catch (error) {
      logger.debug(`${command} failed: ${errorText(error)}`);
      return undefined;
    }
  };
  return {
    minimize: () => run('plugin:window|minimize'),
    // Restores a maximised window, maximises any other.
    async toggleMaximize() {
      const maximized = await run('plugin:window|is_maximized');
      if (maximized === undefined) return;
      await run(maximized === true ? 'plugin:window|unmaximize' : 'plugin:window|maximize');
    },
    // The back end hides the main window instead of closing it.
    close: () => run('plugin:window|close'),
    // A primary-button press on a drag region, outside its buttons, moves the window.
    onDragPress(event) {
      if (event.button !== 0 || event.target?.closest?.('button')) return;
      event.preventDefault();
      run('plugin:window|start_dragging');
    },
  };
}
