const listed = (list, id) => Array.isArray(list) && list.some((entry) => entry && entry.id === id);

// Drops a selected project or task that the workspace no longer lists.
export function reconcileSelection({ projectId, taskId }, projects, tasks) {
  const dropped = [];
  if (projectId && !listed(projects, projectId)) {
    dropped.push('project');
    if (taskId) dropped.push('task');
    return { projectId: '', taskId: '', dropped };
  }
  if (taskId && !listed(tasks, taskId)) {
    dropped.push('task');
    return { projectId, taskId: '', dropped };
  }
  return { projectId, taskId, dropped };
}
