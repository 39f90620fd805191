// The many-children job with Go's os/exec: a goroutine per child, each
// capturing its output with Output(). Prints the seconds it took.
package main

import (
	"fmt"
	"os"
	"os/exec"
	"strconv"
	"sync"
	"time"
)

func main() {
	writer := os.Args[1]
	n, _ := strconv.Atoi(os.Args[2])
	size := os.Args[3]
	want, _ := strconv.Atoi(size)
	start := time.Now()
	var wg sync.WaitGroup
	total := make([]int, n)
	for i := 0; i < n; i++ {
		wg.Add(1)
		go func(i int) {
			defer wg.Done()
			out, err := exec.Command(writer, size, "0").Output()
			if err == nil {
				total[i] = len(out)
			}
		}(i)
	}
	wg.Wait()
	for _, t := range total {
		if t != want {
			fmt.Fprintln(os.Stderr, "short")
			os.Exit(1)
		}
	}
	fmt.Printf("%.6f\n", time.Since(start).Seconds())
}
